#pragma once
// Lifecycle operations, one at a time: start, stop, quit, restart, upgrade,
// install and migrate.
#include <chrono>
#include <optional>
#include <string>

#include "app/app.h"
#include "common/guarded.h"
#include "telemetry/telemetry.h"

namespace pelorin {

// Starts the operation as a detached task and answers at once: success, or
// "busy: {}" while another operation holds the guard.
Status_ start_op(App& app, const std::string& op, const std::string& source);

// The body of that task: runs the operation, reports it to telemetry,
// updates AppState, releases the guard, emits "op-finished" and a fresh
// "status", and for a quit asks the shell to exit.
void run_op(App& app, std::string op, std::string source);

// The source instance directory and driver of the next migration.
Guarded<std::optional<std::string>>& migrate_source();
Guarded<std::optional<std::string>>& migrate_driver();

// How the migrate telemetry names the source's driver: "docker", "native" or
// the empty text.
std::string migrate_from_driver(const std::optional<std::string>& driver);

// The telemetry record of a finished operation. `driver` is the taken
// migration driver (migrate only); `failed_step` the taken failed step,
// reported only when the operation failed.
TelemetryEvent operation_event(const std::string& op, const std::string& source, const Status_& result,
                               std::chrono::steady_clock::duration took, const std::optional<std::string>& driver,
                               const std::optional<std::string>& failed_step);

}  // namespace pelorin
