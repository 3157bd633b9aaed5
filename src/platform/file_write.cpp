#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace pelorin {

namespace {

namespace fs = std::filesystem;

// More links than this in a row is a loop.
constexpr int kMaxLinks = 40;

std::string system_text(int error) { return std::generic_category().message(error); }

// The file that `path` names once its symbolic links are followed; the file
// itself need not exist (a link to a file still to be created).
Result<fs::path> link_target(fs::path path) {
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail(ec.message());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return fail(system_text(ELOOP));
}

Status_ write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status_ replace_file(const fs::path& path, std::string_view text, mode_t new_mode) {
  // One temporary name per file: two writers of this process must not fill
  // it at the same time.
  static std::mutex turns;
  const std::lock_guard lock(turns);

  auto target = link_target(path);
  if (!target) return fail(target.error());
  mode_t mode = new_mode;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  fs::path temp = *target;
  temp += ".tmp";
  // Whatever sits at the temporary name (a crash's leftover, or a link that
  // would send the text elsewhere) goes first; the file is then made afresh.
  (void)::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_text(errno));
  // The creation mask does not decide the file's mode.
  Status_ done;
  if (::fchmod(fd, mode) != 0) done = fail(system_text(errno));
  if (done) done = write_all(fd, text);
  if (done && ::fsync(fd) != 0) done = fail(system_text(errno));
  if (::close(fd) != 0 && done) done = fail(system_text(errno));
  if (done && ::rename(temp.c_str(), target->c_str()) != 0) done = fail(system_text(errno));
  if (!done) ::unlink(temp.c_str());
  return done;
}

}  // namespace pelorin
