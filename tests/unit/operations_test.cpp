/*
 * Follows start_op() from the request to its last event: it marks the app busy, runs the control
 * tool in a background task, then clears the busy state and emits op-finished and status. A shell
 * script stands in for the tool, logs its arguments and answers with envelopes written beforehand.
 * Tests set up replies and state, start an operation, wait for both events and then read the
 * state, the log and the install-pending marker. Migration source, migration driver and failed
 * step are shared by the whole process, so the fixture clears them after each test.
 */
#include "app/operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/status.h"
#include "plctl/envelope.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A scripted control tool in the fake shell's executable directory. Each run
// appends its arguments and whether the install-pending marker exists to
// `calls`; it answers with reply-<first argument> when that file exists,
// else with an empty success.
constexpr const char* kFakePlctl = R"(#!/bin/sh
dir="${0%/*}"
marker=no
[ -e "$PELORIN_HOME/instances/desktop.install-pending" ] && marker=yes
echo "$* marker=$marker" >> "$dir/calls"
if [ -f "$dir/reply-$1" ]; then cat "$dir/reply-$1"; else echo '{"ok":true,"data":null}'; fi
)";

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "bin");
    write_file(tmp / "bin" / "plctl", kFakePlctl);
    ::chmod((tmp / "bin" / "plctl").c_str(), 0755);
    // The tool is looked up beside the executable, so this is what makes the app run the script.
    shell.exe_dir = tmp / "bin";
    shell.data_dir = tmp / "data";
  }
  // Taking the failed step also removes it, so that call is made for its effect and the value is
  // dropped.
  void TearDown() override {
    migrate_source().set(std::nullopt);
    migrate_driver().set(std::nullopt);
    (void)take_failed_step();
  }

  // The script picks the file by its first argument alone, so a reply for "autostart" answers
  // `autostart disable`. The file stays in place and answers every later run of that subcommand in
  // the same test.
  void reply(const std::string& subcommand, const std::string& envelope) {
    write_file(tmp / "bin" / ("reply-" + subcommand), envelope);
  }
  std::string desktop() const { return (tmp / "home" / "instances" / "desktop").string(); }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // No log means that the tool never ran, which gives an empty list and not an error.
    std::istringstream in(fs::exists(tmp / "bin" / "calls") ? read_file(tmp / "bin" / "calls") : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits for the operation's op-finished event and the status event that
  // follows it (the task's last use of the shell); returns the payload of
  // op-finished.
  json finished() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto events = shell.events();
      // Looks at the first two events the shell ever received, so it suits one operation for each
      // FakeShell. A second wait on the same shell would return the first operation's payload.
      if (events.size() >= 2) {
        EXPECT_EQ(events[0].name, "op-finished");
        EXPECT_EQ(events[1].name, "status");
        return json::parse(events[0].payload);
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no op-finished and status events";
    return json();
  }
  // A logged call with the desktop instance directory written as D.
  std::string with_d(std::string line) const {
    // Searches again from the front after each replacement. This ends because "D" does not contain
    // the directory.
    for (size_t at; (at = line.find(desktop())) != std::string::npos;) line.replace(at, desktop().size(), "D");
    return line;
  }
  json run(const std::string& op, const std::string& source = "panel") {
    // A true result means that the operation was accepted. Whether it worked is told by the
    // payload, so failing operations are run through here as well.
    EXPECT_TRUE(start_op(app, op, source));
    return finished();
  }

  // The directory comes first because PELORIN_HOME is built from it, and the shell precedes the
  // app that uses it. Destruction runs in reverse, so the app goes before both.
  TempDir tmp;
  ScopedEnv home{"PELORIN_HOME", (tmp / "home").c_str()};
  ScopedEnv telemetry{"PELORIN_TELEMETRY", "0"};
  FakeShell shell;
  App app{shell};
};

TEST_F(Operations, EachOperationRunsItsArgumentsAndSetsTheDeadline) {
  struct Case {
    const char* op;
    const char* args;
    bool deadline_set;
  };
  // The flag tells what happens to start_requested_at: the first three operations set it anew, and
  // a stop clears it.
  const Case cases[] = {
      {"start", "start --dir D --output json", true},
      {"restart", "restart --dir D --output json", true},
      {"upgrade", "upgrade --dir D --yes --verbose --output json", true},
      {"stop", "stop --dir D --output json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Removing the log lets the count below cover this case alone. The new shell and app give it
    // an event list that starts empty.
    fs::remove(tmp / "bin" / "calls");
    FakeShell fresh;
    fresh.exe_dir = shell.exe_dir;
    App a(fresh);
    // One second after the clock's epoch is an old but recognizable value: a new deadline must be
    // later, and a cleared one is absent.
    a.state.start_requested_at.set(std::chrono::steady_clock::time_point() + 1s);
    a.state.last_error.set("old error");
    ASSERT_TRUE(start_op(a, c.op, "panel"));
    EXPECT_FALSE(a.state.last_error.get());  // cleared when the operation starts
    json done;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      auto events = fresh.events();
      if (events.size() >= 2) {
        EXPECT_EQ(events[0].name, "op-finished");
        EXPECT_EQ(events[1].name, "status");
        done = json::parse(events[0].payload);
        // The status after the operation no longer shows it as busy.
        EXPECT_EQ(json::parse(events[1].payload)["phase"], "not_installed");
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The JSON library keeps object keys sorted, so the dumped text has a fixed order and can be
    // compared whole.
    EXPECT_EQ(done.dump(), R"({"error":null,"ok":true,"op":")" + std::string(c.op) + R"("})");
    const auto ran = calls();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(with_d(ran[0]), std::string(c.args) + " marker=no");
    const auto deadline = a.state.start_requested_at.get();
    if (c.deadline_set) {
      ASSERT_TRUE(deadline);
      EXPECT_GT(*deadline, std::chrono::steady_clock::time_point() + 1s);
    } else {
      EXPECT_FALSE(deadline);
    }
    EXPECT_FALSE(a.state.busy_op.get());
    EXPECT_FALSE(a.state.last_error.get());
    // An ordinary stop does not count as the exit clean-up; that flag belongs to quit.
    EXPECT_FALSE(a.state.exit_cleanup_done);
  }
}

TEST_F(Operations, AFailedStartKeepsTheEarlierDeadlineAndReportsTheToolsMessage) {
  // Any value other than the present time would do: it shows that a failed start puts back or
  // leaves the deadline that was there before.
  const auto earlier = std::chrono::steady_clock::now() - 30s;
  app.state.start_requested_at.set(earlier);
  reply("start", R"({"ok":false,"data":{"step":"health"},"error":{"message":"port 5300 is in use"}})");
  const json done = run("start");
  EXPECT_EQ(done.dump(), R"({"error":"port 5300 is in use","ok":false,"op":"start"})");
  EXPECT_EQ(app.state.last_error.get(), "port 5300 is in use");
  EXPECT_EQ(app.state.start_requested_at.get(), earlier);
  EXPECT_FALSE(app.state.busy_op.get());
  // The step went to the operation's record and is gone afterwards.
  EXPECT_FALSE(take_failed_step());
}

TEST_F(Operations, AHugeMessageOrOutputLeavesTheErrorAndTheStatusSmall) {
  // Two limits are at work. A 10 MB message fits into the 16 MiB allowed for the whole output, so
  // the envelope is parsed and its message cut to kMaxLineBytes plus the mark. At 100 MB the
  // output itself is too large and the error describes that instead.
  const std::string cut = std::string(kMaxLineBytes, 'x') + std::string(kCutMark);
  const std::string overflow = "plctl wrote more than 16 MiB to its standard output, which was not read";
  // The message or output is written in a loop, never held whole by the tool.
  const auto message_of = [](int megabytes) {
    // The zero bytes from dd become the letter x, which needs no escaping in a JSON string, so the
    // envelope is valid at either size.
    return "printf '{\"ok\":false,\"error\":{\"message\":\"'\n"
           "dd if=/dev/zero bs=1000000 count=" +
           std::to_string(megabytes) + " 2>/dev/null | tr '\\0' x\nprintf '\"}}'\n";
  };
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"10 MB error message", message_of(10), cut},
      {"100 MB error message", message_of(100), overflow},
      {"1 GB on standard output", "dd if=/dev/zero bs=1048576 count=1024 2>/dev/null\n", overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "bin" / "plctl", "#!/bin/sh\n" + c.body);
    // The cases share one shell, so finished() does not fit here; new events are counted from this
    // point.
    const std::size_t before = shell.events().size();
    ASSERT_TRUE(start_op(app, "start", "panel"));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (shell.events().size() < before + 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    const auto events = shell.events();
    ASSERT_GE(events.size(), before + 2);
    EXPECT_EQ(json::parse(events[before].payload)["error"], c.error);
    EXPECT_EQ(app.state.last_error.get(), c.error);
    EXPECT_EQ(json::parse(events[before + 1].payload)["last_error"], c.error);
    // The snapshot still carries the last error, so this bounds the whole status and not just the
    // message.
    EXPECT_LT(serialize_status(status_snapshot(app)).size(), 20u * 1024);
  }
}

TEST_F(Operations, ASecondOperationIsRefusedWithoutTouchingTheFirst) {
  // Setting the busy operation by hand makes the refusal certain, with no race against a real
  // task. The refusal names the running operation, not the requested one.
  app.state.busy_op.set("install");
  app.state.last_error.set("kept");
  const auto refused = start_op(app, "start", "panel");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "busy: install");
  EXPECT_EQ(app.state.busy_op.get(), "install");
  EXPECT_EQ(app.state.last_error.get(), "kept");
  std::this_thread::sleep_for(100ms);  // give a wrongly spawned task a chance to show
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(Operations, QuitExitsAfterASuccessfulStopAndMarksTheCleanUpDone) {
  // Set so that the clearing by the stop can be seen.
  app.state.start_requested_at.set(std::chrono::steady_clock::now());
  const json done = run("quit", "tray");
  EXPECT_EQ(done.dump(), R"({"error":null,"ok":true,"op":"quit"})");
  EXPECT_TRUE(app.state.exit_cleanup_done);
  EXPECT_FALSE(app.state.start_requested_at.get());
  // The exit can come after the two events that finished() waits for, so it needs a wait of its
  // own.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       shell.actions().empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"exit 0"});
  EXPECT_EQ(with_d(calls().at(0)), "stop --dir D --output json marker=no");
}

TEST_F(Operations, QuitExitsEvenWhenTheStopFails) {
  // Quit runs the tool's stop subcommand, so that is the reply to prepare.
  reply("stop", R"({"ok":false,"error":{"message":"stop failed"}})");
  const json done = run("quit", "tray");
  EXPECT_EQ(done["ok"], false);
  // A failed stop leaves the clean-up unmarked, yet the app still exits with 0.
  EXPECT_FALSE(app.state.exit_cleanup_done);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       shell.actions().empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"exit 0"});
}

TEST_F(Operations, UnknownOperationFailsLikeAnyOther) {
  // The name is accepted at first and fails inside the task, so the error arrives through
  // op-finished and last_error without a run of the tool.
  const json done = run("frob");
  EXPECT_EQ(done.dump(), R"({"error":"unknown operation frob","ok":false,"op":"frob"})");
  EXPECT_EQ(app.state.last_error.get(), "unknown operation frob");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Operations, AMissingControlToolIsReportedAsTheOperationsError) {
  fs::remove(tmp / "bin" / "plctl");
  const json done = run("stop");
  EXPECT_EQ(done["ok"], false);
  ASSERT_TRUE(done["error"].is_string());
  // Only the beginning is compared, because the rest describes why the program could not be
  // started.
  EXPECT_TRUE(done["error"].get<std::string>().starts_with("failed to run plctl: ")) << done;
}

TEST_F(Operations, InstallRunsFourStepsWithTheMarkerSetUntilTheStartWorked) {
  // An empty list of instances, the first of the four answers; the other three runs get the
  // script's default success.
  reply("list", R"({"ok":true,"data":{"instances":[]}})");
  const json done = run("install");
  EXPECT_EQ(done["ok"], true) << done;
  const auto ran = calls();
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0], "list --output json marker=no");
  std::smatch m;
  const std::string install = with_d(ran[1]);
  // The two ports depend on what is free on the machine, so they are captured and checked by range
  // instead of being compared as text.
  ASSERT_TRUE(std::regex_match(install, m,
                               std::regex("install --dir D --driver native --name desktop --yes --port (\\d+) "
                                          "--plugin-debug-port (\\d+) --verbose --output json marker=yes")))
      << install;
  const int web = std::stoi(m[1]), debug = std::stoi(m[2]);
  EXPECT_GE(web, 5300);
  EXPECT_LE(web, 5499);
  EXPECT_GE(debug, 5402);
  EXPECT_LE(debug, 5600);
  // The ranges overlap from 5402 to 5499, so being in range does not keep the two ports apart.
  EXPECT_NE(web, debug);
  for (int reserved : {5400, 5401, 5410}) {
    EXPECT_NE(web, reserved);
    EXPECT_NE(debug, reserved);
  }
  EXPECT_EQ(with_d(ran[2]), "autostart disable --dir D --output json marker=yes");
  EXPECT_EQ(with_d(ran[3]), "start --dir D --output json marker=yes");
  // The start still logged marker=yes because the script writes its log before it answers; the
  // marker is removed after that success.
  EXPECT_FALSE(fs::exists(tmp / "home" / "instances" / "desktop.install-pending"));
  EXPECT_TRUE(app.state.start_requested_at.get());
}

TEST_F(Operations, InstallStopsAtAFailedInstallRunAndKeepsTheMarker) {
  reply("install", R"({"ok":false,"data":{"step":"download"},"error":{"message":"download failed"}})");
  const json done = run("install");
  EXPECT_EQ(done.dump(), R"({"error":"download failed","ok":false,"op":"install"})");
  const auto ran = calls();
  ASSERT_EQ(ran.size(), 2u);  // list, install: no autostart, no start
  EXPECT_TRUE(ran[1].starts_with("install "));
  // The marker outlives the failure, so a half-finished installation can still be recognized.
  EXPECT_TRUE(fs::exists(tmp / "home" / "instances" / "desktop.install-pending"));
  EXPECT_EQ(app.state.last_error.get(), "download failed");
}

// Listing and autostart are allowed to fail. Their messages do not reach the result, which carries
// the error of the start, the step that counts.
TEST_F(Operations, InstallGoesOnPastAFailedListingOrAutostart) {
  reply("list", R"({"ok":false,"data":{"step":"scan"},"error":{"message":"cannot list"}})");
  reply("autostart", R"({"ok":false,"data":{"step":"launchd"},"error":{"message":"no autostart"}})");
  reply("start", R"({"ok":false,"error":{"message":"start failed"}})");
  const json done = run("install");
  EXPECT_EQ(done.dump(), R"({"error":"start failed","ok":false,"op":"install"})");
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_TRUE(fs::exists(tmp / "home" / "instances" / "desktop.install-pending"));
}

TEST_F(Operations, MigrateWithoutASourceFails) {
  // The driver is taken even when the migration fails for want of a source, so it cannot leak into
  // a later one.
  migrate_driver().set("docker");
  const json done = run("migrate");
  EXPECT_EQ(done.dump(), R"({"error":"no source instance selected","ok":false,"op":"migrate"})");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(migrate_driver().get());
}

TEST_F(Operations, MigrateInstallsFirstWhenNothingIsInstalled) {
  migrate_source().set("/srv/old");
  migrate_driver().set("native");
  const json done = run("migrate");
  EXPECT_EQ(done["ok"], true) << done;
  const auto ran = calls();
  // The install contributes four runs, list, install, autostart and start, and the migration is
  // the fifth.
  ASSERT_EQ(ran.size(), 5u);
  EXPECT_TRUE(ran[0].starts_with("list "));
  EXPECT_TRUE(ran[1].starts_with("install "));
  EXPECT_TRUE(ran[3].starts_with("start "));
  // By now the install has finished and removed its marker. The source is kept after a success,
  // while the driver is used up.
  EXPECT_EQ(with_d(ran[4]), "migrate --from /srv/old --to D --yes --verbose --output json marker=no");
  EXPECT_EQ(migrate_source().get(), "/srv/old");
  EXPECT_FALSE(migrate_driver().get());
}

TEST_F(Operations, MigrateIntoAnInstalledInstanceSkipsTheInstall) {
  // These two files make the instance count as installed, so the migration is the sole run.
  fs::create_directories(desktop());
  write_file(fs::path(desktop()) / ".plctl-managed", "");
  write_file(fs::path(desktop()) / "deployment.yaml", "port: 1\nendpoint: http://127.0.0.1:1\ncore_version: 1\n");
  migrate_source().set("/srv/old");
  const json done = run("migrate");
  EXPECT_EQ(done["ok"], true);
  const auto ran = calls();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_TRUE(ran[0].starts_with("migrate --from /srv/old --to "));
}

TEST_F(Operations, AFailedInstallEndsTheMigrationBeforeItsRun) {
  migrate_source().set("/srv/old");
  reply("install", R"({"ok":false,"error":{"message":"disk full"}})");
  const json done = run("migrate");
  // The error comes from the install, but the operation is reported under the name that was
  // requested.
  EXPECT_EQ(done.dump(), R"({"error":"disk full","ok":false,"op":"migrate"})");
  for (const auto& c : calls()) EXPECT_FALSE(c.starts_with("migrate")) << c;
}

TEST(OperationEvent, CarriesSourceDriverDurationAndTheFailedStepOnlyOnFailure) {
  using std::chrono::nanoseconds;
  // 1,999,999 ns is just under 2 ms and gives 1. The step "left over" is dropped because the
  // operation succeeded.
  const auto ok = operation_event("stop", "tray", Status_{}, 1999999ns, std::nullopt, "left over");
  EXPECT_EQ(ok.operation, "stop");
  EXPECT_EQ(ok.outcome, "ok");
  EXPECT_EQ(ok.duration_ms, 1u);  // truncated
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(json(ok.features).dump(), R"({"source":"tray"})");

  // The same argument is reported as failed_step once the result is an error; with no step given,
  // the key is left out altogether.
  const auto bad = operation_event("install", "panel", fail("download failed"), 2500ms, std::nullopt, "download");
  EXPECT_EQ(bad.outcome, "error");
  EXPECT_EQ(bad.duration_ms, 2500u);
  EXPECT_EQ(bad.error, "download failed");
  EXPECT_EQ(json(bad.features).dump(), R"({"failed_step":"download","source":"panel"})");

  const auto no_step = operation_event("start", "startup", fail("x"), 0ns, std::nullopt, std::nullopt);
  EXPECT_EQ(json(no_step.features).dump(), R"({"source":"startup"})");

  // The comparison respects case: "docker-compose" is reported as docker, but "Docker" as native.
  // An empty or absent driver gives an empty text, so the key is present for each of these
  // migrations.
  const std::pair<std::optional<std::string>, const char*> drivers[] = {
      {"docker-compose", "docker"}, {"Docker", "native"}, {"native", "native"}, {"", ""}, {std::nullopt, ""}};
  for (const auto& [driver, reported] : drivers) {
    const auto e = operation_event("migrate", "panel", Status_{}, 0ns, driver, std::nullopt);
    EXPECT_EQ(e.features.at("migrate_from_driver"), reported) << driver.value_or("<none>");
  }
  // Other operations never carry the driver.
  EXPECT_FALSE(operation_event("start", "panel", Status_{}, 0ns, "docker", std::nullopt)
                   .features.contains("migrate_from_driver"));
}

}  // namespace
}  // namespace pelorin::test
