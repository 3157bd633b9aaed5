#pragma once
// Reading files that another program writes, without ever blocking on one
// that is not a regular file (a FIFO or a device put in its place).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace pelorin {

// Opens `path` for reading (symbolic links followed) when it is a regular
// file; none otherwise or when it cannot be opened.
std::optional<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads from the current position of `fd` until its end or until `limit`
// bytes have been read; a read error ends the reading and keeps what was read.
std::string read_up_to(int fd, std::uint64_t limit);

// The whole of a regular file, or none when it cannot be opened or read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace pelorin
