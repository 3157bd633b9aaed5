/*
 * Runs the exit cleanup against a fake shell, a small script in the place of plctl, and real
 * forked processes. The fixture keeps everything in a temporary directory: files under the home
 * decide which commands are expected, and files beside the script make its stop fail or hang. The
 * script logs its arguments, and the tests compare that log with whole command lines. Tests with
 * children publish process ids through the shared lock_running_pid() slot, while a thread reaps
 * the children and moves the slot on. That slot outlives a single test, so teardown empties it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "app/exit_cleanup.h"
#include "app/lifecycle_events.h"
#include "plctl/runner.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

// A child process that stays until it is killed. When `counting`, it survives
// TERM and reports each one on a pipe; otherwise TERM ends it.
class Child {
 public:
  explicit Child(bool counting) {
    int fds[2];
    // Close-on-exec keeps both ends out of programs started later, such as the plctl script. The
    // forked child never execs, so its write end stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      close(fds[0]);
      // Static because a handler without captures can reach nothing else. It is set after the
      // fork, in the child's own memory, so several children do not disturb each other and the
      // parent's copy stays -1.
      term_fd = fds[1];
      if (counting) {
        struct sigaction sa {};
        sa.sa_handler = [](int) { (void)!write(term_fd, "t", 1); };
        sigaction(SIGTERM, &sa, nullptr);
      }
      (void)!write(fds[1], "r", 1);
      // pause() returns after a handled signal, so a counting child needs the loop to stay alive.
      for (;;) pause();
    }
    // If the parent kept its write end, a child that died before its ready byte would leave the
    // read below waiting instead of giving it end of file.
    close(fds[1]);
    fd_ = fds[0];
    char ready = 0;
    // The ready byte is written after the handler is installed, so from here on a TERM cannot end
    // a counting child by the default action.
    if (read(fd_, &ready, 1) != 1) throw std::runtime_error("child did not start");
    // Only now non-blocking: the start-up read had to wait, while terms() must drain the pipe and
    // return to its deadline.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    // A reaped id may already belong to another process, so it must not be signalled again.
    if (!reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
    close(fd_);
  }
  pid_t pid() const { return pid_; }

  // Waits for the child to end and gives its wait status.
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  // The TERM signals a counting child has handled so far; waits up to
  // `settle` for at least `at_least` of them.
  int terms(int at_least = 0, std::chrono::milliseconds settle = 5000ms) {
    // Each handled signal is one byte, and count_ keeps the total across calls because bytes can
    // be read only once. The pipe is drained before the deadline is checked, so even a late call
    // sees what has arrived; with `at_least` 0 the first pass returns.
    const auto deadline = std::chrono::steady_clock::now() + settle;
    for (;;) {
      char buf[64];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) count_ += static_cast<int>(n);
      if (count_ >= at_least || std::chrono::steady_clock::now() >= deadline) return count_;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  static inline int term_fd = -1;
  pid_t pid_ = -1;
  int fd_ = -1;
  int count_ = 0;
  bool reaped_ = false;
};

class ExitCleanup : public ::testing::Test {
 protected:
  TempDir tmp;
  // Declaration order matters here: tmp must exist before this path is built from it, and shell
  // before app takes it.
  ScopedEnv home{"PELORIN_HOME", (tmp / "home").c_str()};
  FakeShell shell;
  App app{shell};
  std::filesystem::path instance = tmp / "home" / "instances" / "desktop";
  ExitLimits quick;

  void SetUp() override {
    shell.windows = {"main", "dashboard"};
    shell.exe_dir = tmp / "bin";
    // The control tool: logs its arguments; `stop` can be made to fail or
    // to hang by a file next to it.
    const std::string bin = (tmp / "bin").string();
    // The log line comes before the stop checks, so a failed or hung stop is still recorded. The
    // exec turns the script's own process into the sleep, so ending that process leaves no sleep
    // behind. Apart from /bin/sleep, given by full path, the script uses shell built-ins, so it
    // also works with an empty search path.
    write_file(tmp / "bin" / "plctl",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >> '" +
                   bin +
                   "/log'\n"
                   "if [ \"$1\" = stop ] && [ -e '" +
                   bin +
                   "/stop.hang' ]; then exec /bin/sleep 60; fi\n"
                   "if [ \"$1\" = stop ] && [ -e '" +
                   bin +
                   "/stop.fail' ]; then\n"
                   "  printf '{\"ok\":false,\"error\":{\"message\":\"the server did not stop\"}}'; exit 1\n"
                   "fi\n"
                   "printf '{\"ok\":true,\"data\":null}'\n");
    std::filesystem::permissions(tmp / "bin" / "plctl", std::filesystem::perms::owner_all);
    quick.child_wait = 300ms;
    quick.stop_seconds = 1;
    quick.autostart_seconds = 1;
  }
  void TearDown() override { lock_running_pid().set(std::nullopt); }

  void install_record() {
    write_file(instance / ".plctl-managed", "");
    write_file(instance / "deployment.yaml", "port: 5300\nendpoint: http://127.0.0.1:5300\ncore_version: 1.0.0\n");
  }
  // The marker lies beside the instance directory, not in it, so it can exist without a record.
  void mark_install_pending() { write_file(tmp / "home" / "instances" / "desktop.install-pending", ""); }

  std::vector<std::string> tool_runs() {
    std::vector<std::string> runs;
    std::istringstream in(read_file(tmp / "bin" / "log"));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  std::string run_of(const std::string& words) { return words + " --dir " + instance.string() + " --output json"; }
};

TEST_F(ExitCleanup, StopsOnlyWithARecordAndDisablesAutostartOnlyWhileAnInstallIsPending) {
  struct Case {
    const char* name;
    bool record, pending;
    std::vector<std::string> runs;  // words before --dir
  };
  const Case cases[] = {
      {"nothing installed", false, false, {}},
      {"marker without a record", false, true, {}},
      {"installed", true, false, {"stop"}},
      {"install left unfinished", true, true, {"stop", "autostart disable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp / "home");
    std::filesystem::remove(tmp / "bin" / "log");
    if (c.record) install_record();
    if (c.pending) mark_install_pending();
    // A new shell and App for each case, because the done flag stays set and the action list only
    // grows.
    FakeShell fresh;
    fresh.windows = {"main", "dashboard"};
    fresh.exe_dir = shell.exe_dir;
    App a{fresh};

    exit_cleanup(a);
    EXPECT_EQ(fresh.actions(), (std::vector<std::string>{"hide main", "hide dashboard"}));
    std::vector<std::string> expected;
    for (const auto& words : c.runs) expected.push_back(run_of(words));
    EXPECT_EQ(tool_runs(), expected);
    EXPECT_TRUE(a.state.exit_cleanup_done.load());

    // A second exit event does nothing at all.
    exit_cleanup(a);
    EXPECT_EQ(fresh.actions().size(), 2u);
    EXPECT_EQ(tool_runs(), expected);
  }
}

TEST_F(ExitCleanup, NothingAfterAQuitThatStoppedTheServer) {
  install_record();
  mark_install_pending();
  // With a record and a pending install, a cleanup would hide windows and log two commands; the
  // empty lists below therefore show that the flag alone holds it back.
  app.state.exit_cleanup_done = true;
  EXPECT_FALSE(on_run_event(app, RunEvent{RunEvent::Kind::Exit, 0}));
  EXPECT_TRUE(shell.actions().empty());
  EXPECT_TRUE(tool_runs().empty());
}

TEST_F(ExitCleanup, AFailedOrHungStopIsReportedAndTheCleanupGoesOn) {
  struct Case {
    const char* file;
    const char* line;
  };
  const Case cases[] = {
      {"stop.fail", "failed to stop Pelorin on exit: the server did not stop\n"},
      {"stop.hang", "failed to stop Pelorin on exit: plctl stop timed out\n"},
  };
  install_record();
  mark_install_pending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(tmp / "bin" / "log");
    write_file(tmp / "bin" / c.file, "");
    App a{shell};
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    exit_cleanup(a, quick);
    const auto took = std::chrono::steady_clock::now() - started;
    // The whole of stderr is compared, so the later autostart step must print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // The script would sleep for 60 seconds; staying under 10 shows that the one-second stop limit
    // took effect.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{run_of("stop"), run_of("autostart disable")}));
    std::filesystem::remove(tmp / "bin" / c.file);
  }
}

TEST_F(ExitCleanup, TermsTheRunningChildAndEachLaterChildOfTheSameOperation) {
  install_record();
  Child first(false), second(false);
  lock_running_pid().set(first.pid());
  // Plays the runner: when a child has gone, the operation starts the next
  // one, and the slot is emptied once the last has ended.
  int first_status = 0, second_status = 0;
  // The cleanup has to notice that the slot changed from the first id to the second and signal
  // again; otherwise second.wait() would not return.
  std::thread runner([&] {
    first_status = first.wait();
    lock_running_pid().set(second.pid());
    second_status = second.wait();
    lock_running_pid().set(std::nullopt);
  });
  exit_cleanup(app);  // the real limits: both children end long before them
  runner.join();
  ASSERT_TRUE(WIFSIGNALED(first_status));
  EXPECT_EQ(WTERMSIG(first_status), SIGTERM);
  ASSERT_TRUE(WIFSIGNALED(second_status));
  EXPECT_EQ(WTERMSIG(second_status), SIGTERM);
  EXPECT_EQ(tool_runs(), std::vector<std::string>{run_of("stop")});
}

TEST_F(ExitCleanup, SignalsEachChildOnlyOnceWhileWaitingForIt) {
  Child first(true), second(true);
  lock_running_pid().set(first.pid());
  std::atomic<bool> switched{false};
  std::thread runner([&] {
    // Leave each id in the slot for several passes after its signal.
    if (first.terms(1) == 1) std::this_thread::sleep_for(500ms);
    lock_running_pid().set(second.pid());
    switched = true;
    if (second.terms(1) == 1) std::this_thread::sleep_for(500ms);
    lock_running_pid().set(std::nullopt);
  });
  ExitLimits limits;
  // Long enough to cover both 500 ms pauses, so the wait ends because the slot is emptied, not
  // because time ran out.
  limits.child_wait = 20s;
  exit_cleanup(app, limits);
  runner.join();
  EXPECT_TRUE(switched);
  // A repeated TERM would have added a byte and made this 2. The runner is joined first, since
  // count_ is a plain int that both threads use.
  EXPECT_EQ(first.terms(1, 200ms), 1);
  EXPECT_EQ(second.terms(1, 200ms), 1);
}

TEST_F(ExitCleanup, GivesUpOnAChildThatStaysAndStillStopsTheServer) {
  install_record();
  struct Case {
    const char* name;
    bool kill_on_path;
    int terms;
  };
  for (const Case c : {Case{"kill found", true, 1}, Case{"kill missing from the search path", false, 0}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp / "bin" / "log");
    TempDir empty;
    std::optional<ScopedEnv> path;
    // An empty directory as the whole search path leaves no kill program to find, so the child is
    // expected to get no TERM, yet the wait and the stop still happen.
    if (!c.kill_on_path) path.emplace("PATH", empty.path().c_str());
    Child stubborn(true);
    lock_running_pid().set(stubborn.pid());
    App a{shell};
    const auto started = std::chrono::steady_clock::now();
    exit_cleanup(a, quick);
    // Nobody empties the slot here, so the full 300 ms must pass before the cleanup moves on.
    EXPECT_GE(std::chrono::steady_clock::now() - started, quick.child_wait);
    EXPECT_EQ(stubborn.terms(c.terms, 200ms), c.terms);
    EXPECT_EQ(tool_runs(), std::vector<std::string>{run_of("stop")});
    // Emptied before the child is killed and reaped at the end of the pass, so the slot does not
    // name a process that is gone.
    lock_running_pid().set(std::nullopt);
  }
}

}  // namespace
}  // namespace pelorin::test
