#pragma once
// The last lines of the server's log file, read from a bounded window at its
// end however large the file has grown.
#include <cstdint>
#include <filesystem>
#include <string>

namespace pelorin {

inline constexpr std::uint64_t kLogTailDefaultLines = 200;
inline constexpr std::uint64_t kLogTailWindow = 65536;

// <instance>/logs/pelorin.log
std::filesystem::path server_log_path();

// The last `lines` lines within the final 64 KiB of `log`, joined with "\n".
// Never fails: a missing or unreadable file gives the empty text.
std::string log_tail(const std::filesystem::path& log, std::uint64_t lines);

// The same for the desktop instance's log.
std::string log_tail(std::uint64_t lines);

}  // namespace pelorin
