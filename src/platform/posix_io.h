#pragma once
// The launcher's one layer over POSIX descriptors: owning them, reading and
// writing them whole, waiting on sockets within a time limit, reading files
// that another program writes, and replacing a file whole or not at all.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace pelorin {

// The system's text for an errno value ("No such file or directory", …).
std::string system_text(int error);

// A file descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to a caller who closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- blocking

// Writes all of `data`, going on after interruptions and short writes.
Status_ write_all(int fd, std::string_view data);

// Reads from the current position of `fd` until its end or until `limit`
// bytes have been read; a read error ends the reading and keeps what was read.
std::string read_up_to(int fd, std::uint64_t limit);

// Reads from the current position of `fd` to its end; fails when a read
// fails or as soon as more than `max_bytes` have arrived.
Result<std::string> read_to_end(int fd, std::uint64_t max_bytes);

// ---------------------------------------------------------------- sockets
// For a peer that may stall: every wait ends at one deadline, so a peer that
// sends a byte at a time cannot hold the caller for a time limit per byte.

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` (poll's flags); false once the
// deadline has passed first.
bool ready_before(int fd, short events, Deadline deadline);

// Sends all of `data` before the deadline; a closed peer is a failure, never
// a SIGPIPE.
bool send_all(int fd, std::string_view data, Deadline deadline);

struct Received {
  std::string data;
  bool ended = false;  // the peer closed its end after `data`
};

// Receives until the peer closes, `limit` bytes have arrived, a receive fails
// or the deadline passes.
Received receive_up_to(int fd, std::size_t limit, Deadline deadline);

// ---------------------------------------------------------------- files

// Opens `path` for reading (symbolic links followed) when it is a regular
// file; none otherwise or when it cannot be opened. A FIFO or a device put
// where a file of another program is expected never blocks the caller.
std::optional<UniqueFd> open_regular_file(const std::filesystem::path& path);

// The whole of a regular file, or none when it cannot be opened or read or
// holds more than `max_bytes`: each caller states what its file may hold.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// What happens to a file already at the temporary name.
enum class Leftover {
  Replace,  // removed first, whatever it is; a new file is made
  Reuse,    // a regular file is truncated and reused; a link there fails the write
};

// Writes `text` to `temp` (never through a symbolic link there), gives it
// `mode`, flushes it to the disk and renames it over `target`, so a reader or
// a crash sees either the old file or the whole new one. On failure a file
// made with Leftover::Replace is removed again; with Leftover::Reuse it stays
// for the next write.
Status_ write_then_rename(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view text,
                          mode_t mode, Leftover leftover);

// Replaces a small file of the launcher's own through write_then_rename. When
// `path` is a symbolic link, the file it points to is replaced and the link
// stays. An existing file keeps its permission bits; a new one gets
// `new_mode`. The temporary name is fixed per file (the name followed by
// ".tmp"), so a crash leaves at most one leftover, which the next write
// replaces. Writes of this process take turns.
Status_ replace_file(const std::filesystem::path& path, std::string_view text, mode_t new_mode);

}  // namespace pelorin
