#pragma once
#include "app/app.h"

namespace pelorin {

// Serves the panel's commands; answers false for a name it does not serve.
bool invoke_handler(App& app, Invocation& request);

}  // namespace pelorin
