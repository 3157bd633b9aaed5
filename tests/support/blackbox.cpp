/*
 * Drives a headless launcher from the tests and reads back what it and the plctl tool did. The
 * waits take JSON lines from the launcher until one matches, and record a test failure when none
 * does, so callers get a fallback value rather than an exception. LauncherHome supplies the
 * environment that points the launcher at a private home and log file. Its tool_runs() later
 * parses that log to show which commands were run, while run_tool() starts plctl without the
 * launcher and keeps those runs out of the log.
 */
#include "support/blackbox.h"

#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/ports.h"

namespace pelorin::test {

using nlohmann::json;
using namespace std::chrono_literals;

// The is_object() test has to come first, because value() throws on JSON that is not an object.
bool is_event(const json& line, const std::string& name) { return line.is_object() && line.value("event", "") == name; }

bool is_shell(const json& line, const std::string& action) {
  return line.is_object() && line.value("shell", "") == action;
}

bool wait_ready(HeadlessLauncher& launcher) {
  if (launcher.wait_for([](const json& j) { return j.value("ready", false); })) return true;
  ADD_FAILURE() << "the launcher never became ready\n" << launcher.stderr_text();
  return false;
}

json ok_reply(HeadlessLauncher& launcher, const std::string& name, const json& args,
              std::chrono::milliseconds timeout) {
  json reply = launcher.invoke(name, args, timeout);
  EXPECT_TRUE(reply.contains("ok")) << name << ": " << reply;
  // EXPECT_TRUE lets the test go on, so an error reply gives null here. Callers need to check the
  // type before reading fields, as wait_phase does.
  return reply.value("ok", json());
}

json wait_phase(HeadlessLauncher& launcher, const std::string& phase, std::chrono::milliseconds timeout) {
  json status;
  // The deadline is looked at between polls; each status request has its own timeout inside
  // ok_reply.
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    status = ok_reply(launcher, "status");
    if (status.is_object() && status.value("phase", "") == phase) return status;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "phase never became " << phase << "; last status " << status;
  return status;
}

std::pair<json, json> wait_finished(HeadlessLauncher& launcher, const std::string& op,
                                    std::chrono::milliseconds timeout) {
  // An op-finished line for another operation does not match and is passed over.
  auto done = launcher.wait_for(
      [&](const json& j) { return is_event(j, "op-finished") && j["payload"].value("op", "") == op; }, timeout);
  if (!done) {
    ADD_FAILURE() << "no op-finished for " << op << "\n" << launcher.stderr_text();
    return {};
  }
  // The status is looked for only once op-finished has been found. If it never comes, the finished
  // payload is still returned, paired with null.
  auto after = launcher.wait_for([](const json& j) { return is_event(j, "status"); }, 20s);
  if (!after) ADD_FAILURE() << "no status event after " << op;
  return {(*done)["payload"], after ? (*after)["payload"] : json()};
}

Env LauncherHome::env(const Env& extra) const {
  // Every switch of the stand-ins that a test may set is unset here, so a
  // value from the environment the tests run in never leaks into one.
  Env vars = {
      {"PELORIN_HOME", home.string()},
      {"XDG_DATA_HOME", (tmp / "data").string()},
      {"PELORIN_TELEMETRY", std::nullopt},
      {"PELORIN_DESKTOP_TELEMETRY_URL", collector.url()},
      {"PLCTL_STANDIN_LOG", tool_log.string()},
      {"PLCTL_STANDIN_FAIL_STEP", std::nullopt},
      {"PLCTL_STANDIN_SLOW_MS", std::nullopt},
      {"PLCTL_STANDIN_HANG", std::nullopt},
      {"PLCTL_STANDIN_LIST_FILE", std::nullopt},
      {"PELORIN_STANDIN_AUTO_AUTHORIZE", std::nullopt},
      {"PELORIN_STANDIN_POLL_STATUS", std::nullopt},
      {"PELORIN_STANDIN_HANDOFF_FAIL", std::nullopt},
      {"LANG", "en_US.UTF-8"},
      {"LC_ALL", std::nullopt},
      {"LC_MESSAGES", std::nullopt},
  };
  // Assignment through [] replaces a default, so extra can set a switch that is unset above, or
  // unset one that has a value by passing nullopt. LC_ALL and LC_MESSAGES are unset above because
  // either would override LANG.
  for (const auto& [name, value] : extra) vars[name] = value;
  return vars;
}

std::vector<std::vector<std::string>> LauncherHome::tool_runs() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(tool_log);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that does not parse, such as one still being written, comes back
    // as discarded and is skipped. A log that does not exist yet gives an empty list.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("args") || !j["args"].is_array()) continue;
    runs.push_back(j["args"].get<std::vector<std::string>>());
  }
  return runs;
}

std::vector<std::vector<std::string>> LauncherHome::runs_of(const std::string& word) const {
  std::vector<std::vector<std::string>> out;
  for (auto& run : tool_runs())
    if (!run.empty() && run[0] == word) out.push_back(run);
  return out;
}

bool LauncherHome::run_tool(std::vector<std::string> args) const {
  // Added at the end so that the caller's command word stays first, which the failure message
  // relies on.
  args.insert(args.end(), {"--output", "json"});
  ProcessSpec spec;
  spec.program = build_path("plctl");
  spec.args = std::move(args);
  // The stand-in's switches stay off for these runs, and they are not logged.
  spec.env = {{"PELORIN_HOME", home.string()},
              {"PLCTL_STANDIN_LOG", ""},
              {"PLCTL_STANDIN_FAIL_STEP", ""},
              {"PLCTL_STANDIN_HANG", ""},
              {"PLCTL_STANDIN_SLOW_MS", ""}};
  auto done = run_to_end(spec);
  if (done && done->status.code == 0) return true;
  ADD_FAILURE() << "plctl " << spec.args.front() << " failed: " << (done ? done->out + done->err : done.error());
  return false;
}

std::uint16_t LauncherHome::preinstall() const {
  // Kept in a variable because the same number is passed to the install and returned to the
  // caller. 0 can stand for failure since it is no usable port.
  const std::uint16_t port = free_port();
  const bool installed =
      run_tool({"install", "--dir", desktop.string(), "--driver", "native", "--name", "desktop", "--yes", "--port",
                std::to_string(port), "--plugin-debug-port", std::to_string(free_port())});
  return installed ? port : 0;
}

}  // namespace pelorin::test
