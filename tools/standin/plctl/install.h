#pragma once
#include "plctl/args.h"
#include "plctl/report.h"

namespace pelorin::standin {

// install --dir D --port P [--plugin-debug-port Q] [--driver native|docker]
//         [--name NAME] --yes [--verbose]
Outcome run_install(const Context& ctx, const Args& args);

// uninstall --dir D --yes: stops the server and marks the record uninstalled,
// leaving the directory in place.
Outcome run_uninstall(const Context& ctx, const Args& args);

}  // namespace pelorin::standin
