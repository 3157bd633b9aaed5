// Many callers race for the single-operation guard; exactly one may win.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/operations.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

// A control tool whose runs wait until the test lets them finish.
constexpr const char* kHeldPlctl = R"(#!/bin/sh
dir="${0%/*}"
while [ ! -e "$dir/release" ]; do sleep 0.01; done
echo '{"ok":true,"data":null}'
)";

TEST(OperationGuard, ExactlyOneOfManySimultaneousCallersWins) {
  TempDir tmp;
  ScopedEnv home("PELORIN_HOME", (tmp / "home").c_str());
  ScopedEnv telemetry("PELORIN_TELEMETRY", "0");
  std::filesystem::create_directories(tmp / "bin");
  write_file(tmp / "bin" / "plctl", kHeldPlctl);
  ::chmod((tmp / "bin" / "plctl").c_str(), 0755);

  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(tmp / "bin" / "release");
    FakeShell shell;
    shell.exe_dir = tmp / "bin";
    App app(shell);
    std::barrier line_up(kThreads);
    std::vector<Status_> results(kThreads);
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i)
      callers.emplace_back([&, i] {
        line_up.arrive_and_wait();
        // Alternate the operations so a refusal shows which one holds the guard.
        results[i] = start_op(app, i % 2 ? "stop" : "restart", "panel");
      });
    for (auto& t : callers) t.join();

    int winners = 0;
    std::string op;
    for (int i = 0; i < kThreads; ++i)
      if (results[i]) {
        ++winners;
        op = i % 2 ? "stop" : "restart";
      }
    ASSERT_EQ(winners, 1);
    for (const auto& r : results) {
      if (!r) {
        EXPECT_EQ(r.error(), "busy: " + op);
      }
    }
    EXPECT_EQ(app.state.busy_op.get(), op);

    // Only the winner's operation runs: one op-finished and one status.
    write_file(tmp / "bin" / "release", "");
    std::vector<FakeShell::Event> events;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      events = shell.events();
      if (events.size() >= 2) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload)["op"], op);
    EXPECT_EQ(events[1].name, "status");
    EXPECT_FALSE(app.state.busy_op.get());
    EXPECT_FALSE(app.state.last_error.get());
  }
}

}  // namespace
}  // namespace pelorin::test
