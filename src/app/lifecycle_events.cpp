#include "app/lifecycle_events.h"

namespace pelorin {

void on_second_instance(App&, const std::vector<std::string>&, const std::string&) {}

bool on_main_window_event(App&, const std::string&, WindowEventKind) { return false; }

bool on_run_event(App&, const RunEvent&) { return false; }

}  // namespace pelorin
