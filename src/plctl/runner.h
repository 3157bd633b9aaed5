#pragma once
// Runs the control tool as a child process and turns its run into a result.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

// The most kept of the tool's standard output, which holds one small JSON
// document; a run that writes more fails.
inline constexpr std::size_t kMaxOutputBytes = 16u << 20;

// [op, "--dir", <desktop instance dir as text>]
std::vector<std::string> plctl_args(const std::string& op);

// The control tool next to the launcher's own executable.
Result<std::filesystem::path> make_plctl_command(Shell& shell);

// The progress lines in one line-mode chunk of the tool's error stream:
// decoded as UTF-8 (invalid sequences replaced), split at line feeds, each
// without its trailing white space, empty ones left out. A chunk that was
// `cut` (its line exceeded what the runner keeps) ends with a visible mark.
std::vector<std::string> progress_lines(std::string_view chunk, bool cut);

// The pairs an asynchronous run adds to the launcher's environment, in order
// (a later pair wins): the system proxy variables or PLCTL_SYSTEM_PROXY=off,
// the user's variables from settings.json, PLCTL_LANG. Reads settings.json and
// may wait for `scutil`.
std::vector<std::pair<std::string, std::string>> plctl_env(Shell& shell);

// The run behind every operation: streams each progress line as `plctl-log`,
// no time limit. Blocks the calling worker thread until the run has ended;
// gives the envelope's `data` or an error text.
Result<nlohmann::json> run_plctl(Shell& shell, const std::string& op, std::vector<std::string> args);

// The blocking run used on exit, with a time limit in whole seconds; the
// launcher's own environment only.
Status_ sync_run_plctl(Shell& shell, std::vector<std::string> args, int timeout_seconds);

// Process-wide values: the child of the tracked run in progress, and the
// language handed to the tool ("zh", "en" or empty).
Guarded<std::optional<std::int32_t>>& lock_running_pid();
Guarded<std::string>& lock_plctl_language();

}  // namespace pelorin
