#pragma once
// Main window events, the second launch and the run events (exit, reopen).
// The exit event runs the exit clean-up (exit_cleanup.h).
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

}  // namespace pelorin
