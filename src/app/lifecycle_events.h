#pragma once
// Main window events, the second launch and the run events (exit, reopen).
#include <string>
#include <vector>

#include "app/app.h"

namespace pelorin {

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// Returns true when the window must stay (its close is turned into a hide).
bool on_main_window_event(App& app, const std::string& label, WindowEventKind kind);
// Returns true when an exit request is refused.
bool on_run_event(App& app, const RunEvent& event);

}  // namespace pelorin
