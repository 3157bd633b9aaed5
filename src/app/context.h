#pragma once
// Builds the application configuration from what the build compiled in.
#include "platform/app_context.h"

namespace pelorin {

// Runs on the dedicated context thread that run() starts and joins.
AppContext build_context();

}  // namespace pelorin
