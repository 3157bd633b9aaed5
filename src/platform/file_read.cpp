/*
 * Lets only regular files through when opening, and reads in chunks of up to 64 KiB, retrying a
 * read that a signal interrupts. After a read error one reader returns the bytes it has, the other
 * discards them.
 */
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelorin {

std::optional<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // flag is dropped again once the file is known to be regular.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  // The open descriptor is examined, not the path, so the file checked is the one later read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // With a limit of 100000, a first read that fills its 65536 bytes leaves 34464 for the second
    // to ask for.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace pelorin
