/*
 * Turns environment variables into one Switches value and writes a JSON record of a call.
 * Switches::from_env reads through env_text and env_list, so an unset variable and an empty one
 * look the same, and a number that does not parse or is not above zero leaves its default in
 * place. log_invocation takes both the log path and the extra variable names from that value, so
 * from_env has to run first.
 */
#include "plctl/switches.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/files.h"

extern char** environ;

namespace pelorin::standin {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Splits at commas, trims spaces only and drops empty items, so " a, ,b" gives a and b.
std::vector<std::string> env_list(const char* name) {
  std::vector<std::string> out;
  std::string text = env_text(name);
  std::size_t start = 0;
  // For "a,b" start goes 0, 2, 4 and stops there, since 4 is past the size of 3. Empty text passes
  // once and adds nothing.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

bool recorded_name(std::string_view name, const std::vector<std::string>& extra) {
  static constexpr std::string_view fixed[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                               "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
  if (std::find(std::begin(fixed), std::end(fixed), name) != std::end(fixed)) return true;
  if (name.starts_with("PLCTL_") || name.starts_with("PELORIN_")) return true;
  return std::find(extra.begin(), extra.end(), name) != extra.end();
}

}  // namespace

bool Switches::listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

Switches Switches::from_env() {
  Switches sw;
  sw.fail = env_list("PLCTL_STANDIN_FAIL_STEP");
  sw.hang = env_list("PLCTL_STANDIN_HANG");
  sw.garbage = env_list("PLCTL_STANDIN_GARBAGE");
  std::string slow = env_text("PLCTL_STANDIN_SLOW_MS");
  int ms = 0;
  auto [end, ec] = std::from_chars(slow.data(), slow.data() + slow.size(), ms);
  // The end check refuses trailing characters: "250ms" stops at the m and is ignored. A valid
  // 90000 is cut to 60000.
  if (ec == std::errc() && end == slow.data() + slow.size() && ms > 0) sw.slow_ms = std::min(ms, 60'000);
  std::string flood = env_text("PLCTL_STANDIN_FLOOD");
  long lines = 0;
  auto [flood_end, flood_ec] = std::from_chars(flood.data(), flood.data() + flood.size(), lines);
  if (flood_ec == std::errc() && flood_end == flood.data() + flood.size() && lines > 0)
    sw.flood_lines = std::min(lines, 10'000'000L);
  sw.log_file = env_text("PLCTL_STANDIN_LOG");
  sw.log_vars = env_list("PLCTL_STANDIN_LOG_VARS");
  sw.list_file = env_text("PLCTL_STANDIN_LIST_FILE");
  if (auto v = env_text("PLCTL_STANDIN_CORE_VERSION"); !v.empty()) sw.core_version = v;
  if (auto v = env_text("PLCTL_STANDIN_LATEST_VERSION"); !v.empty()) sw.latest_version = v;
  if (auto v = env_text("PLCTL_STANDIN_VERSION"); !v.empty()) sw.tool_version = v;
  return sw;
}

void log_invocation(const Switches& sw, int argc, char** argv) {
  if (sw.log_file.empty()) return;
  using nlohmann::json;
  json record = json::object();
  json all = json::array();
  json rest = json::array();
  for (int i = 0; i < argc; ++i) {
    all.push_back(argv[i]);
    if (i > 0) rest.push_back(argv[i]);
  }
  record["argv"] = all;
  record["args"] = rest;
  json env = json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // Variables outside the fixed names, the two prefixes and log_vars stay out of the log.
    if (recorded_name(name, sw.log_vars)) env[name] = std::string(entry.substr(eq + 1));
  }
  record["env"] = env;
  record["pid"] = ::getpid();
  // Arguments and variables need not be valid UTF-8, on which dump throws by default; the replace
  // handler substitutes the bad bytes. Indent -1 keeps the record on one line.
  std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  (void)append_text(sw.log_file, line);
}

}  // namespace pelorin::standin
