#pragma once
// The exit clean-up: when the launcher ends it hides its windows, ends the
// running tool child and stops the server it installed, in that order.
#include <chrono>

#include "app/app.h"

namespace pelorin {

// How long the exit clean-up waits for each of its steps.
struct ExitLimits {
  std::chrono::milliseconds child_wait{std::chrono::seconds(20)};  // the running tool child to end
  std::chrono::milliseconds child_poll{100};                       // pause between two looks at it
  int stop_seconds = 45;                                           // `plctl stop`
  int autostart_seconds = 20;                                      // `plctl autostart disable`
};

// The exit clean-up; runs at most once per process and not after a quit that
// stopped the server. Blocks the calling (main) thread until it is done.
void exit_cleanup(App& app, const ExitLimits& limits = ExitLimits{});

}  // namespace pelorin
