#pragma once
// The running application: the shell it lives in and its shared state.
#include "app/app_state.h"
#include "platform/shell.h"

namespace pelorin {

struct App {
  Shell& shell;
  AppState state;
  explicit App(Shell& s) : shell(s) {}
};

// Starts the launcher in the given shell; returns the process exit code.
int run(Shell& shell);

// The one-time setup the shell calls when its event loop is ready.
Status_ setup_app(App& app);

}  // namespace pelorin
