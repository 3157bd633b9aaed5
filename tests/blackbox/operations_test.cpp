// Lifecycle operations through the headless launcher, with the stand-in
// control tool, server and telemetry collector.
#include <gtest/gtest.h>

#include "identity.h"
#include "support/blackbox.h"
#include "support/ports.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A reply of null: the command was served and succeeded.
::testing::AssertionResult accepted(const json& reply) {
  // An error reply has no "ok" key, and [] on a const json needs the key to exist, so contains()
  // has to come first. Any other reply fails with its full text in the message.
  if (reply.contains("ok") && reply["ok"].is_null()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reply;
}

// Adds what the tests below share: the status as a plain value, and the tool's runs in a form that
// can be compared with literal argument lists.
class LifecycleOperations : public BlackBoxTest {
 protected:
  static json status(HeadlessLauncher& l) { return ok_reply(l, "status"); }
  // The control tool's runs with the desktop instance directory written as D.
  std::vector<std::vector<std::string>> plctl_runs() const {
    // Only an argument equal to the whole directory path becomes D. A longer path below it stays
    // as it is and would show up in a failed comparison.
    auto runs = tool_runs();
    for (auto& run : runs)
      for (auto& arg : run)
        if (arg == desktop.string()) arg = "D";
    return runs;
  }
};

TEST_F(LifecycleOperations, AFreshHomeIsNotInstalledAndStartsNothing) {
  HeadlessLauncher launcher(env());
  ASSERT_TRUE(wait_ready(launcher));
  const json s = status(launcher);
  // Both sides are compared as dumped text. A json object keeps its keys sorted, so parsing and
  // dumping the literal lets it list them in any order. The directory and version pass through
  // json first, which quotes and escapes them.
  EXPECT_EQ(s.dump(), json::parse(R"({"phase":"not_installed","version":null,"endpoint":null,"instance_dir":)" +
                                  json(desktop.string()).dump() + R"(,"last_error":null,"app_version":)" +
                                  json(identity::kVersion).dump() + "}")
                          .dump());
  // The start-up report arrives, and no operation ran before it.
  ASSERT_TRUE(collector.wait_for([](const json& r) { return r.value("operation", "") == "app_launch"; }))
      << launcher.stderr_text();
  // With the report in, set-up is over, so a missing run means something. The version query is the
  // only run allowed.
  for (const auto& run : plctl_runs()) EXPECT_EQ(run.at(0), "version");
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0);
}

// The two blocks depend on each other: the first launch installs and leaves the server stopped,
// and the second needs exactly that state to show the start at launch.
TEST_F(LifecycleOperations, InstallStopStartRestartAndTheStartAtTheNextLaunch) {
  // Asked before the launcher exists, because afterwards the installed server itself may hold
  // these ports.
  const bool preferred_ports_free = port_free(5300) && port_free(5402);
  {
    // Slow progress lines keep the install running long enough to watch it.
    HeadlessLauncher launcher(env({{"PLCTL_STANDIN_SLOW_MS", "100"}}));
    ASSERT_TRUE(wait_ready(launcher));

    // The reply only says that the install has begun. Its result comes later, in the op-finished
    // event that wait_finished waits for.
    EXPECT_TRUE(accepted(launcher.invoke("install")));
    // The guard is taken before the reply, so these are refused for sure.
    EXPECT_EQ(launcher.invoke("start")["error"], "busy: install");
    EXPECT_EQ(launcher.invoke("install")["error"], "busy: install");

    // A log line of the install proves that the tool is at work, so the marker and the status
    // below are looked at in the middle of the operation and not before it.
    ASSERT_TRUE(launcher.wait_for(
        [](const json& j) { return is_event(j, "plctl-log") && j["payload"].value("op", "") == "install"; }, 60s));
    EXPECT_TRUE(fs::exists(marker));
    const json during = status(launcher);
    EXPECT_EQ(during["phase"], "installing");
    EXPECT_TRUE(during["version"].is_null());
    EXPECT_TRUE(during["endpoint"].is_null());

    auto [done, after] = wait_finished(launcher, "install");
    // The dump lists the keys sorted, so this literal has to keep the order error, ok, op. An
    // additional key in the payload would fail the test too.
    EXPECT_EQ(done.dump(), R"({"error":null,"ok":true,"op":"install"})");
    // The operation can finish before the server counts as running, so both phases pass here. The
    // wait for "running" further down settles it.
    EXPECT_TRUE(after["phase"] == "starting" || after["phase"] == "running") << after;
    EXPECT_FALSE(fs::exists(marker));

    // The four runs of the install flow.
    const auto runs = plctl_runs();
    // A lower bound only, since version queries are logged as well. The exact count of four is
    // checked once those are filtered out.
    ASSERT_GE(runs.size(), 4u);
    std::vector<std::vector<std::string>> flow;
    for (const auto& r : runs)
      if (r[0] != "version") flow.push_back(r);
    ASSERT_EQ(flow.size(), 4u);
    EXPECT_EQ(flow[0], (std::vector<std::string>{"list", "--output", "json"}));
    // Must stay an ASSERT: the next line reads elements 9 and 11, and [] on a vector does not
    // check its range.
    ASSERT_EQ(flow[1].size(), 15u);
    // The ports are read from the run and put back into the expected list, so the comparison
    // covers every other argument. It also rejects a port with trailing text: stoi reads "5300x"
    // as 5300, which no longer matches.
    const int web = std::stoi(flow[1][9]), debug = std::stoi(flow[1][11]);
    EXPECT_EQ(flow[1], (std::vector<std::string>{"install", "--dir", "D", "--driver", "native", "--name", "desktop",
                                                 "--yes", "--port", std::to_string(web), "--plugin-debug-port",
                                                 std::to_string(debug), "--verbose", "--output", "json"}));
    EXPECT_EQ(flow[2], (std::vector<std::string>{"autostart", "disable", "--dir", "D", "--output", "json"}));
    EXPECT_EQ(flow[3], (std::vector<std::string>{"start", "--dir", "D", "--output", "json"}));
    if (preferred_ports_free) {
      EXPECT_EQ(web, 5300);
      EXPECT_EQ(debug, 5402);
    } else {
      // With a preferred port taken, the choice depends on the machine and only its limits can be
      // checked. The ranges overlap from 5402 to 5499, so the two must also differ: 5403 for both
      // lies in each range and still fails.
      EXPECT_TRUE(web >= 5300 && web <= 5499 && web != 5400 && web != 5401 && web != 5410) << web;
      EXPECT_TRUE(debug >= 5402 && debug <= 5600 && debug != 5410 && debug != web) << debug;
    }

    json running = wait_phase(launcher, "running");
    EXPECT_EQ(running["version"], "1.4.2");
    EXPECT_TRUE(running["endpoint"].is_string());
    EXPECT_TRUE(running["last_error"].is_null());

    auto record = collector.wait_for([](const json& r) { return r.value("operation", "") == "install"; });
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["outcome"], "ok");
    EXPECT_EQ((*record)["features"]["source"], "panel");
    EXPECT_FALSE((*record)["features"].contains("failed_step"));

    EXPECT_TRUE(accepted(launcher.invoke("stop")));
    // Assigns to the two names bound at the install. Each operation is waited for before the next
    // is asked for, which would otherwise be refused as busy.
    std::tie(done, after) = wait_finished(launcher, "stop");
    EXPECT_EQ(done.dump(), R"({"error":null,"ok":true,"op":"stop"})");
    EXPECT_EQ(after["phase"], "stopped");
    EXPECT_EQ(status(launcher)["phase"], "stopped");

    EXPECT_TRUE(accepted(launcher.invoke("start")));
    std::tie(done, after) = wait_finished(launcher, "start");
    EXPECT_EQ(done.dump(), R"({"error":null,"ok":true,"op":"start"})");
    wait_phase(launcher, "running");

    EXPECT_TRUE(accepted(launcher.invoke("restart")));
    std::tie(done, after) = wait_finished(launcher, "restart");
    EXPECT_EQ(done.dump(), R"({"error":null,"ok":true,"op":"restart"})");
    wait_phase(launcher, "running");
    // A restart is a single run of the tool's own restart command.
    EXPECT_EQ(runs_of("restart").size(), 1u);

    // Leaves the instance installed but stopped, which the second launch relies on.
    EXPECT_TRUE(accepted(launcher.invoke("stop")));
    wait_finished(launcher, "stop");
    launcher.close_input();
    EXPECT_EQ(launcher.wait_exit(), 0) << launcher.stderr_text();
  }
  {
    // Installed but stopped: the next launch starts it by itself.
    const size_t starts_before = runs_of("start").size();
    HeadlessLauncher launcher(env());
    // No wait for "ready" first: the start is begun during setup, and its
    // op-finished may come before or after that line.
    const json first = status(launcher);
    EXPECT_TRUE(first["phase"] == "starting" || first["phase"] == "running") << first;
    auto [done, after] = wait_finished(launcher, "start");
    EXPECT_EQ(done.dump(), R"({"error":null,"ok":true,"op":"start"})");
    // The tool's log still holds the starts of the first launch, so the count is compared with the
    // one taken before this launch.
    EXPECT_EQ(runs_of("start").size(), starts_before + 1);
    // The first launch has reported a start too, so the operation alone would not tell the records
    // apart; the source does.
    auto record = collector.wait_for([](const json& r) {
      return r.value("operation", "") == "start" && r["features"].value("source", "") == "startup";
    });
    EXPECT_TRUE(record) << "no start record with source startup";
    wait_phase(launcher, "running");

    {
      // A launch that finds the server healthy starts nothing. Its start-up
      // report goes out after setup, so by the time it arrives a start
      // begun by setup would have run.
      auto launches = [&] {
        size_t n = 0;
        for (const auto& r : collector.records()) n += r.value("operation", "") == "app_launch";
        return n;
      };
      // Earlier launches have already sent app_launch reports, and a wait for just any of them
      // could end at once. The total has to grow past this number.
      const size_t launches_before = launches();
      HeadlessLauncher another(env());
      ASSERT_TRUE(wait_ready(another));
      EXPECT_EQ(status(another)["phase"], "running");
      // The predicate ignores the record it is given and counts all of them anew.
      ASSERT_TRUE(collector.wait_for([&](const json&) { return launches() > launches_before; }));
      EXPECT_EQ(runs_of("start").size(), starts_before + 1);
      another.close_input();
      EXPECT_EQ(another.wait_exit(), 0) << another.stderr_text();
    }

    EXPECT_TRUE(accepted(launcher.invoke("stop")));
    wait_finished(launcher, "stop");
    launcher.close_input();
    EXPECT_EQ(launcher.wait_exit(), 0) << launcher.stderr_text();
  }
}

// The forced failure ends the flow early. The same message has to appear in the event, in the
// status and in the telemetry record.
TEST_F(LifecycleOperations, AnInstallFailingAtANamedStepKeepsTheMarkerAndReportsTheStep) {
  HeadlessLauncher launcher(env({{"PLCTL_STANDIN_FAIL_STEP", "download"}}));
  ASSERT_TRUE(wait_ready(launcher));
  EXPECT_TRUE(accepted(launcher.invoke("install")));
  auto [done, after] = wait_finished(launcher, "install");
  EXPECT_EQ(done["ok"], false);
  // Converting a null to std::string would throw, so the type is checked first.
  ASSERT_TRUE(done["error"].is_string());
  const std::string message = done["error"];
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(after["phase"], "not_installed");
  EXPECT_EQ(after["last_error"], message);
  EXPECT_TRUE(fs::exists(marker));
  // The flow stops at the failed run: neither of the two steps that follow an install is tried.
  EXPECT_TRUE(runs_of("autostart").empty());
  EXPECT_TRUE(runs_of("start").empty());

  // Asked again to show that the error stays in the status after the operation is over.
  const json later = status(launcher);
  EXPECT_EQ(later["phase"], "not_installed");
  EXPECT_EQ(later["last_error"], message);

  auto record = collector.wait_for([](const json& r) { return r.value("operation", "") == "install"; });
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["outcome"], "error");
  EXPECT_EQ((*record)["error"], message);
  EXPECT_EQ((*record)["features"]["failed_step"], "download");
  EXPECT_EQ((*record)["features"]["source"], "panel");

  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0) << launcher.stderr_text();
}

TEST_F(LifecycleOperations, ArgumentErrorsAndUnservedNamesReachThePanel) {
  HeadlessLauncher launcher(env({{"PELORIN_TELEMETRY", "0"}}));
  ASSERT_TRUE(wait_ready(launcher));
  // Command names are case-sensitive: "start" is served, "Start" is not.
  EXPECT_EQ(launcher.invoke("Start")["error"], "Command Start not found");
  EXPECT_EQ(launcher.invoke("set_ui_prefs", json::object())["error"],
            "invalid args `trayLabels` for command `set_ui_prefs`: command set_ui_prefs missing required key "
            "trayLabels");
  // A key that is present but null is a wrong type, not a missing key, and gets a different
  // message.
  EXPECT_EQ(launcher.invoke("set_telemetry", json{{"enabled", nullptr}})["error"],
            "invalid args `enabled` for command `set_telemetry`: invalid type: null, expected a boolean");
  // Sent by hand because this call carries a bytes payload in place of arguments; its reply is
  // then found by the id chosen here.
  launcher.send(json{{"invoke", "set_telemetry"}, {"id", 99}, {"bytes", "AAE="}});
  auto bytes = launcher.wait_for([](const json& j) { return j.contains("id") && j["id"] == 99; });
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)["error"],
            "invalid args `enabled` for command `set_telemetry`: command set_telemetry expected a value for key "
            "enabled but the IPC call used a bytes payload");
  // The status takes no arguments, so the same payload does no harm and the command is served.
  launcher.send(json{{"invoke", "status"}, {"id", 100}, {"bytes", "AAE="}});
  auto st = launcher.wait_for([](const json& j) { return j.contains("id") && j["id"] == 100; });
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["ok"]["phase"], "not_installed");

  // An empty object is enough for the required trayLabels key. The wait after it asks only for a
  // tray_menu line and does not look at its labels.
  const json prefs = launcher.invoke("set_ui_prefs", json{{"trayLabels", json::object()}, {"plctlLanguage", "zh"}});
  EXPECT_TRUE(accepted(prefs));
  auto menu = launcher.wait_for([](const json& j) { return j.value("shell", "") == "tray_menu"; });
  EXPECT_TRUE(menu);
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0);
}

}  // namespace
}  // namespace pelorin::test
