#pragma once
// Lifecycle operations, one at a time: start, stop, quit, restart, upgrade,
// install and migrate.
#include <optional>
#include <string>

#include "app/app.h"
#include "common/guarded.h"

namespace pelorin {

// Starts the operation as a detached task and answers at once: success, or
// "busy: {}" while another operation holds the guard.
Status_ start_op(App& app, const std::string& op, const std::string& source);

// The source instance directory and driver of the next migration.
Guarded<std::optional<std::string>>& migrate_source();
Guarded<std::optional<std::string>>& migrate_driver();

}  // namespace pelorin
