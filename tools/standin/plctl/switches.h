#pragma once
// Test switches of the control-tool stand-in, read from the environment
// (documented at the top of main.cpp).
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::standin {

struct Switches {
  std::vector<std::string> fail;         // PLCTL_STANDIN_FAIL_STEP
  std::vector<std::string> hang;         // PLCTL_STANDIN_HANG
  std::vector<std::string> garbage;      // PLCTL_STANDIN_GARBAGE
  int slow_ms = 0;                       // PLCTL_STANDIN_SLOW_MS
  long flood_lines = 0;                  // PLCTL_STANDIN_FLOOD
  std::string log_file;                  // PLCTL_STANDIN_LOG
  std::vector<std::string> log_vars;     // PLCTL_STANDIN_LOG_VARS
  std::string list_file;                 // PLCTL_STANDIN_LIST_FILE
  std::string core_version = "1.4.2";    // PLCTL_STANDIN_CORE_VERSION
  std::string latest_version = "1.5.0";  // PLCTL_STANDIN_LATEST_VERSION
  std::string tool_version = "0.9.3";    // PLCTL_STANDIN_VERSION

  static Switches from_env();

  bool fails(std::string_view name) const { return listed(fail, name); }
  // True when a switch list names the invocation: its first word or its
  // switch name (see Args::switch_name).
  static bool names(const std::vector<std::string>& list, std::string_view word, std::string_view switch_name) {
    return listed(list, word) || listed(list, switch_name);
  }
  static bool listed(const std::vector<std::string>& list, std::string_view name);
};

// Appends one JSON line describing this invocation to the log file of
// PLCTL_STANDIN_LOG (nothing when it is unset).
void log_invocation(const Switches& sw, int argc, char** argv);

}  // namespace pelorin::standin
