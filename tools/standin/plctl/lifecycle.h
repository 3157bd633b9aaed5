#pragma once
#include "plctl/args.h"
#include "plctl/report.h"

namespace pelorin::standin {

Outcome run_start(const Context& ctx, const Args& args);      // start --dir D
Outcome run_stop(const Context& ctx, const Args& args);       // stop --dir D
Outcome run_restart(const Context& ctx, const Args& args);    // restart --dir D
Outcome run_autostart(const Context& ctx, const Args& args);  // autostart enable|disable --dir D
Outcome run_version(const Context& ctx, const Args& args);    // version

}  // namespace pelorin::standin
