#pragma once
// Process helpers: pid files and checks that a pid still is a given program.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::standin {

// The pid written in a pid file (decimal, optional line break), if any.
std::optional<pid_t> read_pid_file(const std::filesystem::path& p);

// True while the process exists and has not ended (a zombie counts as ended).
bool process_alive(pid_t pid);

// The argument vector of a live process, empty when it cannot be read.
std::vector<std::string> process_cmdline(pid_t pid);

}  // namespace pelorin::standin
