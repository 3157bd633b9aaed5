#include "session/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace pelorin {

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::filesystem::path private_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

Status_ write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const std::filesystem::path temp = private_temp_path(path);

  // O_NOFOLLOW: a link planted at the temporary name must not redirect the
  // credential somewhere else.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(os_error(errno));

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    written += static_cast<std::size_t>(n);
  }

  // A left-over file keeps the mode it had; make it private in every case.
  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  if (::close(fd.release()) != 0) return fail(os_error(errno));

  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace pelorin
