#pragma once
#include "plctl/args.h"
#include "plctl/report.h"

namespace pelorin::standin {

// sysconfig set KEY TEXT --dir D --yes: changes one setting of the server's
// data/config.yaml. Data: key, value (as stored), warnings.
Outcome run_sysconfig_set(const Context& ctx, const Args& args);

}  // namespace pelorin::standin
