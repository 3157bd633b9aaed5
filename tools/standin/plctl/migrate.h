#pragma once
#include "plctl/args.h"
#include "plctl/report.h"

namespace pelorin::standin {

// migrate --from S --to D --yes [--verbose]: stops S, copies its data into
// the installed instance D, records the move in S and starts D.
// migrate --from S --to D --dry-run: the plan (source, target, copied,
// warnings) without changing anything.
Outcome run_migrate(const Context& ctx, const Args& args);

}  // namespace pelorin::standin
