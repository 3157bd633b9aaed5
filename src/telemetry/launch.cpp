// The start-up task with the real control tool; kept apart from the event
// code so that nothing else pulls in the runner.
#include "plctl/runner.h"
#include "telemetry/telemetry.h"

namespace pelorin {

void report_app_launch(Shell& shell) {
  // Not a tracked operation: no single-operation guard, no recorded child.
  report_app_launch(shell, [&shell] { return run_plctl(shell, "version", {"version"}); });
}

}  // namespace pelorin
