/*
 * Checks how a Status is worked out from the shared AppState, the instance directory on disk, a
 * health probe and a clock, and how it is then written as JSON and emitted as an event. The
 * fixture passes the probe and the clock in as lambdas, so a test sets health and time by
 * assigning members and needs no server or sleep. A snapshot can also write to the state, by
 * clearing the start deadline or storing the timeout message, so the order of snapshots inside a
 * test matters.
 */
#include "app/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "identity.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class StatusSnapshot : public ::testing::Test {
 protected:
  void install(const std::string& yaml = "port: 5300\nendpoint: http://127.0.0.1:5300\ncore_version: 1.4.2\n") {
    std::filesystem::create_directories(dir);
    write_file(dir / ".plctl-managed", "");
    write_file(dir / "deployment.yaml", yaml);
  }
  // The lambdas capture `this`, so changes to `healthy` and `now` between two calls take effect in
  // the next snapshot.
  Status snapshot() {
    return status_snapshot(state, SnapshotSources{dir,
                                                  [this](std::uint16_t port) {
                                                    probed.push_back(port);
                                                    return healthy;
                                                  },
                                                  [this] { return now; }});
  }

  TempDir tmp;
  // Built from `tmp`, so it must stay declared after it. The directory does not exist until
  // install() runs.
  std::filesystem::path dir = tmp / "instances" / "desktop";
  AppState state;
  bool healthy = false;
  // Not guarded by a lock, so a test that takes snapshots from several threads must pass its own
  // probe.
  std::vector<std::uint16_t> probed;
  // Starts well past the clock's epoch, so that points such as `now - 700s` stay positive.
  Clock::time_point now = Clock::time_point() + 100000s;
};

TEST_F(StatusSnapshot, NothingInstalled) {
  const Status s = snapshot();
  EXPECT_EQ(s.phase, "not_installed");
  EXPECT_FALSE(s.version);
  EXPECT_FALSE(s.endpoint);
  EXPECT_EQ(s.instance_dir, dir.string());
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.app_version, identity::kVersion);
  // Without a record there is no port to ask.
  EXPECT_TRUE(probed.empty());
}

TEST_F(StatusSnapshot, PendingInstallHidesAValidRecordAndIsNotProbed) {
  install();
  // The marker lies beside the instance directory, not in it, and outweighs the complete record
  // that install() just wrote.
  write_file(tmp / "instances" / "desktop.install-pending", "");
  const Status s = snapshot();
  EXPECT_EQ(s.phase, "not_installed");
  EXPECT_FALSE(s.version);
  EXPECT_FALSE(s.endpoint);
  EXPECT_TRUE(probed.empty());
}

TEST_F(StatusSnapshot, BusyOperationDecidesThePhaseWhateverTheHealth) {
  install();
  // The last two rows pin the fallback: an unknown name reads as "starting", and so does "Stop",
  // because names are matched by exact case.
  const std::pair<const char*, const char*> cases[] = {
      {"stop", "stopping"},      {"quit", "stopping"},     {"configure", "configuring"},
      {"install", "installing"}, {"upgrade", "upgrading"}, {"restart", "restarting"},
      {"migrate", "migrating"},  {"start", "starting"},    {"something-else", "starting"},
      {"Stop", "starting"},
  };
  for (const auto& [op, phase] : cases) {
    for (bool up : {false, true}) {
      healthy = up;
      state.busy_op.set(op);
      const Status s = snapshot();
      EXPECT_EQ(s.phase, phase) << op;
      // The record is ready, so version and endpoint come along in any phase.
      EXPECT_EQ(s.version, "1.4.2") << op;
      EXPECT_EQ(s.endpoint, "http://127.0.0.1:5300") << op;
    }
  }
  // Every snapshot with a record probes, busy or not.
  EXPECT_EQ(probed.size(), std::size(cases) * 2);
  // Ten operations at two health values make the 20 probes counted above, each with the port from
  // the record.
  EXPECT_EQ(probed.front(), 5300);
}

TEST_F(StatusSnapshot, BusyPhaseLeavesTheStartDeadlineAlone) {
  install();
  healthy = true;
  state.busy_op.set("configure");
  // With no operation running, a healthy probe would clear this deadline, as the next test shows.
  state.start_requested_at.set(now - 5s);
  EXPECT_EQ(snapshot().phase, "configuring");
  EXPECT_TRUE(state.start_requested_at.get());
}

TEST_F(StatusSnapshot, HealthyServerRunsAndClearsTheDeadlineButNotTheError) {
  install();
  healthy = true;
  state.start_requested_at.set(now - 10s);
  state.last_error.set("earlier failure");
  const Status s = snapshot();
  EXPECT_EQ(s.phase, "running");
  EXPECT_FALSE(state.start_requested_at.get());
  // A healthy server does not wipe the message; it stays until something else replaces it.
  EXPECT_EQ(s.last_error, "earlier failure");
}

TEST_F(StatusSnapshot, UnhealthyWithoutDeadlineIsStopped) {
  install();
  EXPECT_EQ(snapshot().phase, "stopped");
}

TEST_F(StatusSnapshot, StartDeadlineRunsOutAtSixHundredSeconds) {
  install();
  const Clock::time_point requested = now;

  // One millisecond short of the limit, the start still counts as under way and the state is left
  // untouched.
  now = requested + 599s + 999ms;
  state.start_requested_at.set(requested);
  Status s = snapshot();
  EXPECT_EQ(s.phase, "starting");
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(state.start_requested_at.get(), requested);

  // Exactly 600 seconds already counts as expired. The snapshot that notices it reports the
  // message itself and also clears the deadline.
  now = requested + 600s;
  s = snapshot();
  EXPECT_EQ(s.phase, "stopped");
  EXPECT_EQ(s.last_error, kStartTimedOut);
  // Pins the wording, which the comparison with the constant alone would let change unnoticed.
  EXPECT_EQ(*s.last_error, "Pelorin did not become healthy in time. Open the logs folder to see why.");
  EXPECT_FALSE(state.start_requested_at.get());

  // The next snapshot finds the deadline gone: stopped, message kept, not rewritten.
  state.last_error.set("replaced meanwhile");
  s = snapshot();
  EXPECT_EQ(s.phase, "stopped");
  EXPECT_EQ(s.last_error, "replaced meanwhile");
}

TEST_F(StatusSnapshot, RacingSnapshotsAtTheDeadlineAllReadStopped) {
  install();
  // Expired for all eight threads from the start. Whether a thread finds the old deadline or finds
  // it already cleared, it must answer "stopped".
  state.start_requested_at.set(now - 700s);
  std::vector<std::thread> threads;
  std::vector<std::string> phases(8);
  for (size_t i = 0; i < phases.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own element and merely reads `now`, so the test needs no lock of
      // its own.
      phases[i] =
          status_snapshot(state, SnapshotSources{dir, [](std::uint16_t) { return false; }, [this] { return now; }})
              .phase;
    });
  for (auto& t : threads) t.join();
  for (const auto& phase : phases) EXPECT_EQ(phase, "stopped");
  EXPECT_FALSE(state.start_requested_at.get());
  EXPECT_EQ(state.last_error.get(), kStartTimedOut);
}

TEST_F(StatusSnapshot, UnreadableRecordReadsAsNotInstalled) {
  // A port that is not a number spoils the whole record, not just that field.
  install("port: seventy\n");
  EXPECT_EQ(snapshot().phase, "not_installed");
}

TEST(StatusJson, CompactWithEveryMemberInOrderAndNullsWritten) {
  Status s;
  s.phase = "not_installed";
  s.instance_dir = "/h/instances/desktop";
  s.app_version = "0.1.0";
  EXPECT_EQ(serialize_status(s),
            R"({"phase":"not_installed","version":null,"endpoint":null,"instance_dir":"/h/instances/desktop",)"
            R"("last_error":null,"app_version":"0.1.0"})");

  s.phase = "running";
  s.version = "1.2";
  s.endpoint = "http://127.0.0.1:5300";
  // In the raw string expected below, \" and \n are two-character JSON escapes, not a bare quote
  // and line break.
  s.last_error = "quote \" and\nline";
  EXPECT_EQ(serialize_status(s),
            R"({"phase":"running","version":"1.2","endpoint":"http://127.0.0.1:5300",)"
            R"("instance_dir":"/h/instances/desktop","last_error":"quote \" and\nline","app_version":"0.1.0"})");
}

TEST(StatusJson, InstanceDirWithInvalidBytesIsShownWithReplacements) {
  AppState state;
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump() throws on such text by default. The
  // path therefore has to be cleaned before it is serialized; EF BF BD is U+FFFD, the replacement
  // character.
  const Status s = status_snapshot(state, SnapshotSources{std::filesystem::path("/h/\xff/desktop"),
                                                          [](std::uint16_t) { return false; }, Clock::now});
  EXPECT_EQ(s.instance_dir, "/h/\xEF\xBF\xBD/desktop");
  EXPECT_TRUE(nlohmann::json::accept(serialize_status(s)));
}

TEST(StatusEvent, EmitsTheJsonFormToEveryone) {
  FakeShell shell;
  Status s;
  s.phase = "stopped";
  s.instance_dir = "/d";
  s.app_version = "v";
  ASSERT_TRUE(emit_status(shell, s));
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "all");
  EXPECT_EQ(events[0].name, "status");
  EXPECT_EQ(events[0].payload, serialize_status(s));
}

}  // namespace
}  // namespace pelorin::test
