#pragma once
// The asynchronous task runtime: a pool of workers for commands that run as
// tasks, lifecycle operations and dashboard tasks, and a second pool for
// blocking work (the sign-in flow, directory walks).
#include <functional>

namespace pelorin {

void spawn(std::function<void()> task);
void spawn_blocking(std::function<void()> task);

}  // namespace pelorin
