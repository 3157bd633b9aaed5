#pragma once
// What the black-box suites share: a launcher home of its own with a
// telemetry collector, and the waits that read the headless shell's lines.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/collector.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace pelorin::test {

// Variables for the launcher's process; a nullopt value unsets one.
using Env = std::map<std::string, std::optional<std::string>>;

bool is_event(const nlohmann::json& line, const std::string& name);
bool is_shell(const nlohmann::json& line, const std::string& action);

// Waits for {"ready": true}; false (with a failure recorded) when it never came.
bool wait_ready(HeadlessLauncher& launcher);
// The `ok` value of a command's reply; a failure is recorded when the reply
// is an error.
nlohmann::json ok_reply(HeadlessLauncher& launcher, const std::string& name,
                        const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(120));
// Polls the status until its phase is `phase`; gives the last status seen.
nlohmann::json wait_phase(HeadlessLauncher& launcher, const std::string& phase,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The op-finished payload of the operation and the status event after it.
std::pair<nlohmann::json, nlohmann::json> wait_finished(HeadlessLauncher& launcher, const std::string& op,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A home, data directory and control-tool log of its own, usage events going
// to a collector of its own, and an English system.
class LauncherHome {
 public:
  // The launcher's environment: this home, plus `extra` (which wins).
  Env env(const Env& extra = {}) const;

  // The control tool's runs so far, each as its argument list.
  std::vector<std::vector<std::string>> tool_runs() const;
  // The runs whose first word is `word`.
  std::vector<std::vector<std::string>> runs_of(const std::string& word) const;

  // Runs the control tool directly with this home, as a user would; its runs
  // are not logged. True when it exits 0 (a failure is recorded otherwise).
  bool run_tool(std::vector<std::string> args) const;
  // Installs the desktop instance with the control tool directly, as an
  // earlier run of the launcher would have, on ports that nothing holds.
  // Gives the server's port, 0 when the install failed.
  std::uint16_t preinstall() const;

  TempDir tmp;
  Collector collector{tmp / "collected.jsonl"};
  std::filesystem::path home = tmp / "home";
  std::filesystem::path desktop = home / "instances" / "desktop";
  std::filesystem::path marker = home / "instances" / "desktop.install-pending";
  std::filesystem::path tool_log = tmp / "plctl.jsonl";
};

// A test with a launcher home; whatever stand-in server it left running is
// ended with it.
class BlackBoxTest : public ::testing::Test, public LauncherHome {
 protected:
  void TearDown() override { kill_standin_server(desktop); }
};

}  // namespace pelorin::test
