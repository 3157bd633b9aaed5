#pragma once
#include "plctl/args.h"
#include "plctl/report.h"

namespace pelorin::standin {

// upgrade --dir D --yes [--verbose]: moves the instance to the newest
// version and leaves its server running.
// upgrade --dir D --dry-run: data source_version, latest_version,
// target_version, upgrade_available.
Outcome run_upgrade(const Context& ctx, const Args& args);

}  // namespace pelorin::standin
