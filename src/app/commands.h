#pragma once
#include "app/app.h"
#include "app/command_args.h"

namespace pelorin {

// Serves the panel's commands; answers false for a name it does not serve.
bool invoke_handler(App& app, Invocation& request);

// A command body: takes its arguments through `args` (all of them before any
// work) and answers one compact JSON value as text, or an error text.
using CommandBody = Result<std::string> (*)(App& app, const CommandArgs& args);

// Where a command runs. Whatever it is, a command never runs or answers
// before a command that arrived before it (a task answers when it ends, but
// starts only in its turn).
// Now runs on the thread that delivered it when no earlier command is still
// waiting for or taking its turn on the ordered lane, else in a turn of its
// own there.
// Task runs as a task on the runtime and replies when it ends.
// Blocking runs as a task on the pool for blocking work, so that a long file
// walk never holds a runtime worker.
// Ordered runs on the ordered lane: off the delivering thread (the window's
// main thread), one command after another in arrival order. Shared is
// Ordered for a command without arguments whose answer depends on nothing
// but the moment it is taken: a request right behind another one whose turn
// has not come yet (no other command between them) shares the answer taken
// when that turn comes, so a slow answer never gathers a queue behind it.
enum class Runs { Now, Task, Blocking, Ordered, Shared };

// Serves one request with its body; the request's reply is taken over.
void serve_command(App& app, Invocation& request, Runs runs, CommandBody body);

}  // namespace pelorin
