#pragma once
#include "plctl/args.h"
#include "plctl/report.h"

namespace pelorin::standin {

// list: every directory under <home>/instances as an entry with name, dir,
// status ("running", "stopped", "unknown" or "not_installed") and, for
// installed ones, port, endpoint, core_version, driver and migrated_to.
Outcome run_list(const Context& ctx, const Args& args);

}  // namespace pelorin::standin
