#pragma once
// Main window events, the second launch and the run events (exit, reopen),
// with the orderly stop of the server when the launcher ends.
#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"

namespace pelorin {

inline constexpr const char* kMainWindow = "main";

// Brings the main window to the front: unminimise, show, focus, each error
// ignored. Does nothing when there is no main window.
void show_main_window(App& app);
// Hides every web-view window, ignoring the errors of single windows.
void hide_all_windows(App& app);

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// Returns true when the window must stay (its close is turned into a hide).
bool on_main_window_event(App& app, const std::string& label, WindowEventKind kind);
// Returns true when an exit request is refused.
bool on_run_event(App& app, const RunEvent& event);

// How long the exit clean-up waits for each of its steps.
struct ExitLimits {
  std::chrono::milliseconds child_wait{std::chrono::seconds(20)};  // the running tool child to end
  std::chrono::milliseconds child_poll{100};                       // pause between two looks at it
  int stop_seconds = 45;                                           // `plctl stop`
  int autostart_seconds = 20;                                      // `plctl autostart disable`
};

// The exit clean-up; runs at most once per process and not after a quit that
// stopped the server. Blocks the calling (main) thread until it is done.
void exit_cleanup(App& app, const ExitLimits& limits = ExitLimits{});

}  // namespace pelorin
