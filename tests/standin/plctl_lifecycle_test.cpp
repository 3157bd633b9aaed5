// The control-tool stand-in's lifecycle commands against a real stand-in
// server: start, health, stop, restart, upgrade, migrate, autostart.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "standin/harness.h"
#include "support/temp_dir.h"

namespace pelorin::test::standin {
namespace {

// Keeps track of the installed instances so that their servers can be shut down after each test,
// including tests that end early.
class PlctlLifecycle : public ::testing::Test {
 protected:
  // Tries the regular stop first and ignores its result, since the instance may be stopped,
  // uninstalled or broken by then. The second call ends a server that the stop command left
  // running.
  void TearDown() override {
    for (const auto& d : dirs_) {
      run_plctl({"stop", "--dir", d.string()});
      kill_server_by_pid_file(d);
    }
  }

  // Installs an instance under the test's home and returns its web port.
  std::uint16_t install(const fs::path& dir, const std::string& driver = "native", const EnvList& env = {}) {
    // Added before the install so that a failure there does not exempt the directory from cleanup.
    dirs_.push_back(dir);
    std::uint16_t port = free_port();
    // The extra variables apply to this install only; the migration test uses them to give one
    // instance an older core version.
    ToolRun run = run_plctl(
        {"install", "--dir", dir.string(), "--driver", driver, "--yes", "--port", std::to_string(port), "--verbose"},
        env);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return port;
  }

  // Turns a failed exchange into status 0, so callers can compare with 200 directly without
  // checking for an empty reply.
  static int health(std::uint16_t port) {
    auto reply = http(port, "GET", "/healthz");
    return reply ? reply->status : 0;
  }

  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path desktop_ = home_ / "instances" / "desktop";
  std::vector<fs::path> dirs_;
};

TEST_F(PlctlLifecycle, StartServesHealthAndStopClosesThePort) {
  std::uint16_t port = install(desktop_);
  // Installing alone must not start the server; otherwise the health check after "start" would
  // prove nothing.
  ASSERT_TRUE(port_refuses(port));

  ToolRun start = run_plctl({"start", "--dir", desktop_.string()});
  // A server that inherited the tool's output would keep it open after the tool had ended, and the
  // captured run would last until its time limit.
  ASSERT_FALSE(start.timed_out) << "the server must not hold plctl's output open";
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  nlohmann::json env = start.json();
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(health(port), 200);
  ASSERT_TRUE(fs::exists(desktop_ / "pelorin.pid"));
  int pid = env["data"]["pid"].get<int>();
  // The file and the envelope must name the same process, because later commands find the server
  // through the file. stoi stops at the newline that may follow the number.
  EXPECT_EQ(std::stoi(read_file(desktop_ / "pelorin.pid")), pid);

  // Starting a running instance succeeds and reports the existing pid, so no second server is
  // launched.
  ToolRun again = run_plctl({"start", "--dir", desktop_.string()});
  EXPECT_EQ(again.json()["data"]["already_running"], true);
  EXPECT_EQ(again.json()["data"]["pid"], pid);

  ToolRun stop = run_plctl({"stop", "--dir", desktop_.string()});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.json()["data"]["was_running"], true);
  EXPECT_TRUE(port_refuses(port));
  EXPECT_FALSE(fs::exists(desktop_ / "pelorin.pid"));

  // Stopping an idle instance is also a success; only was_running tells the two cases apart.
  ToolRun idle = run_plctl({"stop", "--dir", desktop_.string()});
  EXPECT_EQ(idle.exit_code, 0);
  EXPECT_EQ(idle.json()["data"]["was_running"], false);
}

TEST_F(PlctlLifecycle, RestartReplacesTheServer) {
  std::uint16_t port = install(desktop_);
  ToolRun start = run_plctl({"start", "--dir", desktop_.string()});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  ToolRun restart = run_plctl({"restart", "--dir", desktop_.string()});
  ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
  // A changed pid proves that a new process serves the port; the health check alone would also
  // pass if the old one had kept running.
  EXPECT_NE(restart.json()["data"]["pid"], start.json()["data"]["pid"]);
  EXPECT_EQ(health(port), 200);
}

TEST_F(PlctlLifecycle, StaleOrForeignPidFileIsNeverSignalled) {
  std::uint16_t port = install(desktop_);
  // A pid file naming a process that is not the instance's server.
  Child bystander(tool_path("pelorin-standin-collector"), {"--port", "0", "--out", (tmp_ / "posts.txt").string()});
  // Waits for the first line of output, so the process is known to be up before its pid is used.
  ASSERT_TRUE(bystander.read_line());
  // The pid belongs to a live process, so checking that it exists is not enough: the tool has to
  // recognise that it is not this instance's server.
  write_file(desktop_ / "pelorin.pid", std::to_string(bystander.pid()) + "\n");

  ToolRun stop = run_plctl({"stop", "--dir", desktop_.string()});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.json()["data"]["was_running"], false);
  EXPECT_TRUE(bystander.running());

  // Written again so that "start" meets the foreign pid too, whatever "stop" did with the file. It
  // must neither report the instance as running nor signal that process, but launch its own
  // server.
  write_file(desktop_ / "pelorin.pid", std::to_string(bystander.pid()) + "\n");
  ToolRun start = run_plctl({"start", "--dir", desktop_.string()});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(health(port), 200);
  EXPECT_TRUE(bystander.running());
}

TEST_F(PlctlLifecycle, StartFailsWhenAnotherProgramHoldsThePort) {
  std::uint16_t port = install(desktop_);
  Child holder(tool_path("pelorin-standin-collector"),
               {"--port", std::to_string(port), "--out", (tmp_ / "posts.txt").string()});
  // Without this wait "start" could win the race for the port and succeed.
  ASSERT_TRUE(wait_until([&] { return !port_refuses(port); }));

  ToolRun start = run_plctl({"start", "--dir", desktop_.string()});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.json()["ok"], false);
  // The failure is attributed to the step "start", and the message must say that the port is
  // taken.
  EXPECT_EQ(start.json()["data"]["step"], "start");
  EXPECT_NE(start.json()["error"]["message"].get<std::string>().find("in use"), std::string::npos);
}

TEST_F(PlctlLifecycle, CommandsOnAnInstanceThatIsNotInstalledFail) {
  // Nothing is installed in this test, so the directory does not exist. Even "stop" must fail
  // here, unlike on an installed but idle instance, where it succeeds.
  for (const char* cmd : {"start", "stop", "restart"}) {
    SCOPED_TRACE(cmd);
    ToolRun run = run_plctl({cmd, "--dir", desktop_.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.json()["ok"], false);
    EXPECT_NE(run.json()["error"]["message"].get<std::string>().find("no Pelorin instance"), std::string::npos);
  }
  // A dry run changes nothing but still needs an instance whose version it can compare.
  ToolRun dry = run_plctl({"upgrade", "--dir", desktop_.string(), "--dry-run"});
  EXPECT_EQ(dry.json()["ok"], false);
  ToolRun autostart = run_plctl({"autostart", "disable", "--dir", desktop_.string()});
  EXPECT_EQ(autostart.json()["ok"], false);
}

TEST_F(PlctlLifecycle, UpgradeMovesToTheNewestVersionAndLeavesTheServerRunning) {
  std::uint16_t port = install(desktop_);
  // Fixes the version that counts as newest. It has to go to each upgrade call below, as the
  // setting lives only in the environment of that one run.
  const EnvList latest = {{"PLCTL_STANDIN_LATEST_VERSION", "2.0.0"}};

  nlohmann::json before = run_plctl({"upgrade", "--dir", desktop_.string(), "--dry-run"}, latest).json();
  EXPECT_EQ(before["ok"], true);
  EXPECT_EQ(before["data"]["source_version"], "1.4.2");
  EXPECT_EQ(before["data"]["latest_version"], "2.0.0");
  EXPECT_EQ(before["data"]["upgrade_available"], true);
  // The dry run has announced 2.0.0, but the record must still show the installed version.
  EXPECT_EQ(YAML::LoadFile((desktop_ / "deployment.yaml").string())["core_version"].as<std::string>(), "1.4.2");

  ToolRun upgrade = run_plctl({"upgrade", "--dir", desktop_.string(), "--yes", "--verbose"}, latest);
  ASSERT_EQ(upgrade.exit_code, 0) << upgrade.out << upgrade.err;
  EXPECT_EQ(YAML::LoadFile((desktop_ / "deployment.yaml").string())["core_version"].as<std::string>(), "2.0.0");
  // The server was never started in this test, so the upgrade itself has to leave it running.
  EXPECT_EQ(health(port), 200);

  // Source and newest version are now equal, so the same question must be answered with no upgrade
  // available.
  nlohmann::json after = run_plctl({"upgrade", "--dir", desktop_.string(), "--dry-run"}, latest).json();
  EXPECT_EQ(after["data"]["source_version"], "2.0.0");
  EXPECT_EQ(after["data"]["upgrade_available"], false);
}

// The new version may be recorded only once the step has succeeded; after a forced failure the
// record must still say 1.4.2.
TEST_F(PlctlLifecycle, FailedUpgradeStepKeepsTheOldVersion) {
  install(desktop_);
  ToolRun upgrade =
      run_plctl({"upgrade", "--dir", desktop_.string(), "--yes"}, {{"PLCTL_STANDIN_FAIL_STEP", "upgrade-install"}});
  EXPECT_EQ(upgrade.exit_code, 1);
  EXPECT_EQ(upgrade.json()["data"]["step"], "upgrade-install");
  EXPECT_EQ(YAML::LoadFile((desktop_ / "deployment.yaml").string())["core_version"].as<std::string>(), "1.4.2");
}

TEST_F(PlctlLifecycle, MigrationPlanAndMigrationMoveTheSourcesData) {
  const fs::path old = home_ / "instances" / "old";
  // The older core version makes source and target differ, which accounts for one of the two
  // warnings expected in the plan.
  std::uint16_t old_port = install(old, "docker", {{"PLCTL_STANDIN_CORE_VERSION", "1.3.0"}});
  std::uint16_t port = install(desktop_);
  write_file(old / "data" / "plugins" / "notes.bin", std::string(1000, 'x'));
  // Gives the source a backend other than the target's "local", so copying the configuration by
  // mistake would show after the migration.
  write_file(old / "data" / "config.yaml", "box:\n  backend: host\n");
  // Leaves the source running, so that the plan has to warn about it and the migration has to stop
  // it.
  ASSERT_EQ(run_plctl({"start", "--dir", old.string()}).exit_code, 0);

  ToolRun plan = run_plctl({"migrate", "--from", old.string(), "--to", desktop_.string(), "--dry-run"});
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  nlohmann::json data = plan.json()["data"];
  EXPECT_EQ(data["source"]["driver"], "docker");
  EXPECT_EQ(data["source"]["core_version"], "1.3.0");
  EXPECT_EQ(data["source"]["status"], "running");
  EXPECT_EQ(data["target"]["core_version"], "1.4.2");
  // pelorin.db from the install and the plugin file; config.yaml stays.
  EXPECT_EQ(data["copied"]["files"], 2);
  // The plugin file accounts for 1000 bytes and pelorin.db for the other 8192, 9192 in total.
  // Including config.yaml would break both this sum and the file count.
  EXPECT_EQ(data["copied"]["bytes"], 8192 + 1000);
  ASSERT_TRUE(data["warnings"].is_array());
  EXPECT_EQ(data["warnings"].size(), 2u) << data["warnings"];  // source running; versions differ
  // A plan only counts; the target must not have received the plugin file yet.
  EXPECT_FALSE(fs::exists(desktop_ / "data" / "plugins" / "notes.bin"));

  ToolRun migrate = run_plctl({"migrate", "--from", old.string(), "--to", desktop_.string(), "--yes", "--verbose"});
  ASSERT_EQ(migrate.exit_code, 0) << migrate.out << migrate.err;
  EXPECT_EQ(read_file(desktop_ / "data" / "plugins" / "notes.bin"), std::string(1000, 'x'));
  EXPECT_EQ(YAML::LoadFile((desktop_ / "data" / "config.yaml").string())["box"]["backend"].as<std::string>(), "local");
  // The source's record stays in place and points to the new location.
  EXPECT_EQ(YAML::LoadFile((old / "deployment.yaml").string())["migrated_to"].as<std::string>(), desktop_.string());
  // After the move the roles are swapped: the source has been stopped, and the target is running
  // although the test never started it.
  EXPECT_TRUE(port_refuses(old_port));
  EXPECT_EQ(health(port), 200);
}

TEST_F(PlctlLifecycle, MigrationRefusesItsOwnTargetAndAMissingSource) {
  install(desktop_);
  // The trailing slash makes the two texts differ while they name the same directory, so comparing
  // the raw arguments would not catch it.
  ToolRun same = run_plctl({"migrate", "--from", desktop_.string() + "/", "--to", desktop_.string(), "--yes"});
  EXPECT_EQ(same.json()["ok"], false);
  ToolRun missing =
      run_plctl({"migrate", "--from", (home_ / "nowhere").string(), "--to", desktop_.string(), "--dry-run"});
  EXPECT_EQ(missing.json()["ok"], false);
  // A missing source must already be found in the check step, even in a dry run.
  EXPECT_EQ(missing.json()["data"]["step"], "check");
}

TEST_F(PlctlLifecycle, AutostartDisableIsRecorded) {
  install(desktop_);
  ToolRun run = run_plctl({"autostart", "disable", "--dir", desktop_.string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.json()["data"]["autostart"], false);
  // The choice is kept as a small text file in the instance directory, so it can be checked
  // without asking the tool.
  EXPECT_EQ(read_file(desktop_ / ".autostart"), "disabled\n");
}

TEST_F(PlctlLifecycle, UninstallMarksTheRecordAndStopsTheServer) {
  std::uint16_t port = install(desktop_);
  ASSERT_EQ(run_plctl({"start", "--dir", desktop_.string()}).exit_code, 0);
  ToolRun run = run_plctl({"uninstall", "--dir", desktop_.string(), "--yes"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // The record is kept and marked, not deleted. A fresh install has no such key at all, so its
  // presence is what sets an uninstalled instance apart.
  EXPECT_TRUE(YAML::LoadFile((desktop_ / "deployment.yaml").string())["uninstalled"].as<bool>());
  EXPECT_TRUE(port_refuses(port));
  // The directory and its record still exist, but "start" must treat the instance as no longer
  // installed.
  EXPECT_EQ(run_plctl({"start", "--dir", desktop_.string()}).json()["ok"], false);
}

}  // namespace
}  // namespace pelorin::test::standin
