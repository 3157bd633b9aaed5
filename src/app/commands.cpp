#include "app/commands.h"

namespace pelorin {

bool invoke_handler(App&, Invocation&) { return false; }

}  // namespace pelorin
