/*
 * Drives the handlers for showing the main window, window events, a second instance and run events
 * against a fake shell that records the window calls made on it. Each case builds its own shell
 * and an App over it, calls one handler, then compares the recorded actions and, where there is
 * one, the handler's return value. The run events also check a flag in the app's state.
 */
#include <gtest/gtest.h>

#include "app/lifecycle_events.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

const std::vector<std::string> kShown = {"unminimize main", "show main", "focus main"};

// A shell whose first window step fails, to show that the next ones still run.
class FailingUnminimize : public FakeShell {
 public:
  // Returns the error without calling the base class, so this step leaves no entry in actions()
  // and only the show and the focus are expected there.
  Status_ window_unminimize(const std::string&) override { return fail("cannot unminimise"); }
};

TEST(ShowMainWindow, UnminimisesShowsAndFocusesInOrderDespiteErrors) {
  FakeShell shell;
  App app{shell};
  show_main_window(app);
  EXPECT_EQ(shell.actions(), kShown);

  FailingUnminimize failing;
  App app2{failing};
  show_main_window(app2);
  EXPECT_EQ(failing.actions(), (std::vector<std::string>{"show main", "focus main"}));

  // Without a "main" window nothing may be recorded, not even a step on the dashboard that does
  // exist.
  FakeShell no_main;
  no_main.windows = {"dashboard"};
  App app3{no_main};
  show_main_window(app3);
  EXPECT_TRUE(no_main.actions().empty());
}

TEST(WindowEvents, ClosingThePanelHidesItAndOtherWindowsReallyClose) {
  struct Case {
    const char* label;
    WindowEventKind kind;
    // The expected return value: true holds the window back from closing. Only a close request for
    // "main" gives it, and only that case records a hide.
    bool keep;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"main", WindowEventKind::CloseRequested, true, {"hide main"}},
      {"dashboard", WindowEventKind::CloseRequested, false, {}},
      {"main", WindowEventKind::Destroyed, false, {}},
      {"main", WindowEventKind::Focused, false, {}},
      {"dashboard", WindowEventKind::Destroyed, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(static_cast<int>(c.kind)));
    FakeShell shell;
    shell.windows = {"main", "dashboard"};
    App app{shell};
    EXPECT_EQ(on_main_window_event(app, c.label, c.kind), c.keep);
    EXPECT_EQ(shell.actions(), c.actions);
  }
}

TEST(WindowEvents, TheCloseIsKeptEvenWhenTheHideFails) {
  FakeShell shell;
  shell.fail_with = "gone";
  App app{shell};
  EXPECT_TRUE(on_main_window_event(app, "main", WindowEventKind::CloseRequested));
}

TEST(SecondInstance, ShowsTheRunningPanel) {
  FakeShell shell;
  App app{shell};
  on_second_instance(app, {"pelorin-desktop", "--whatever"}, "/somewhere");
  EXPECT_EQ(shell.actions(), kShown);
}

TEST(RunEvents, OnlyAnExitRequestWithACodeGoesAhead) {
  TempDir home;
  // Points at an empty directory, so the exit case finds no installation to work on. The directory
  // is declared first and so outlives the variable.
  ScopedEnv pelorin_home("PELORIN_HOME", home.path().c_str());
  struct Case {
    RunEvent event;
    // What counts is whether a code is present, not its value: an exit request with code 0 goes
    // ahead just like one with 3, while one without a code is refused.
    bool refused;
    std::vector<std::string> actions;
    bool cleanup_done;
  };
  const Case cases[] = {
      {{RunEvent::Kind::ExitRequested, std::nullopt}, true, {}, false},
      {{RunEvent::Kind::ExitRequested, 0}, false, {}, false},
      {{RunEvent::Kind::ExitRequested, 3}, false, {}, false},
      {{RunEvent::Kind::Reopen, std::nullopt}, false, kShown, false},
      {{RunEvent::Kind::Ready, std::nullopt}, false, {}, false},
      // Nothing is installed here, so the clean-up only hides the windows.
      {{RunEvent::Kind::Exit, 0}, false, {"hide main"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.event.kind));
    FakeShell shell;
    App app{shell};
    EXPECT_EQ(on_run_event(app, c.event), c.refused);
    EXPECT_EQ(shell.actions(), c.actions);
    EXPECT_EQ(app.state.exit_cleanup_done.load(), c.cleanup_done);
  }
}

}  // namespace
}  // namespace pelorin::test
