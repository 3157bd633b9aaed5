#pragma once
// The asynchronous task runtime: a pool of workers for commands that run as
// tasks, lifecycle operations and dashboard tasks; a second pool for blocking
// work (the sign-in flow, directory walks); and the ordered lane, one thread
// for the work that waits on files, sockets or other programs, in the order
// it was asked for.
#include <functional>

namespace pelorin {

void spawn(std::function<void()> task);
void spawn_blocking(std::function<void()> task);
// Runs tasks one at a time, each after the one posted before it, on the
// ordered lane.
void spawn_ordered(std::function<void()> task);

}  // namespace pelorin
