#pragma once
#include "app/app.h"
#include "app/command_args.h"

namespace pelorin {

// Serves the panel's commands; answers false for a name it does not serve.
bool invoke_handler(App& app, Invocation& request);

// A command body: takes its arguments through `args` (all of them before any
// work) and answers one compact JSON value as text, or an error text.
using CommandBody = Result<std::string> (*)(App& app, const CommandArgs& args);

// Where a command runs: now, on the thread that delivered it, or as a task
// on the runtime that replies when it ends.
// Blocking runs as a task on the pool for blocking work, so that a long file
// walk never holds a runtime worker.
enum class Runs { Now, Task, Blocking };

// Serves one request with its body; the request's reply is taken over.
void serve_command(App& app, Invocation& request, Runs runs, CommandBody body);

}  // namespace pelorin
