#include "platform/posix_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace pelorin {

namespace fs = std::filesystem;

std::string system_text(int error) { return std::generic_category().message(error); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

std::string read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_to_end(int fd, std::uint64_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    if (n == 0) return out;
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size())
      return fail(fmt::format("larger than {} bytes", max_bytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool ready_before(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool send_all(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ready_before(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Received receive_up_to(int fd, std::size_t limit, Deadline deadline) {
  Received got;
  char buf[4096];
  while (got.data.size() < limit) {
    if (!ready_before(fd, POLLIN, deadline)) break;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - got.data.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) break;
    if (n == 0) {
      got.ended = true;
      break;
    }
    got.data.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::optional<UniqueFd> open_regular_file(const fs::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // flag is dropped again once the file is known to be regular.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd->get(), max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Status_ write_then_rename(const fs::path& temp, const fs::path& target, std::string_view text, mode_t mode,
                          Leftover leftover) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (leftover == Leftover::Replace) {
    // Whatever sits there (a crash's leftover, or a link that would send the
    // text elsewhere) goes first; the file is then made afresh.
    (void)::unlink(temp.c_str());
    flags |= O_EXCL;
  } else {
    flags |= O_TRUNC;
  }
  UniqueFd fd(::open(temp.c_str(), flags, 0600));
  if (!fd) return fail(system_text(errno));

  // Neither the creation mask nor a reused leftover's mode decides the file's mode.
  Status_ done;
  while (::fchmod(fd.get(), mode) != 0) {
    if (errno == EINTR) continue;
    done = fail(system_text(errno));
    break;
  }
  if (done) done = write_all(fd.get(), text);
  if (done && ::fsync(fd.get()) != 0) done = fail(system_text(errno));
  if (::close(fd.release()) != 0 && done) done = fail(system_text(errno));
  if (done && ::rename(temp.c_str(), target.c_str()) != 0) done = fail(system_text(errno));
  if (!done && leftover == Leftover::Replace) ::unlink(temp.c_str());
  return done;
}

namespace {

// More links than this in a row is a loop.
constexpr int kMaxLinks = 40;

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
  return write_then_rename(temp, *target, text, mode, Leftover::Replace);
}

}  // namespace pelorin
