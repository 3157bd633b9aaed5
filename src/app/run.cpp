/*
 * Starts the application: creates the App, wires the shell's callbacks to the functions that
 * handle them, builds the configuration on a separate thread and hands both to the shell's run.
 * The callbacks hold a reference to the App, so it must exist before them and outlive them.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/lifecycle_events.h"
#include "app/tray.h"

namespace pelorin {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  AppContext context;
  bool ok = false;
};

// An exception leaving a thread's start function would end the process, so it is caught here and
// reported through ok.
void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = build_context();
    job->ok = true;
  } catch (...) {
    job->ok = false;
  }
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
AppContext context_on_own_thread() {
  // The job lives on this stack frame while the other thread writes to it; the join below must
  // come before it is read or goes away.
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  // Named before the join, after which the thread handle is no longer valid.
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::exit(101);
  }
  return std::move(job.context);
}
}  // namespace

int run(Shell& shell) {
  // The application state lives until the process ends.
  static std::unique_ptr<App> instance;
  instance = std::make_unique<App>(shell);
  App& a = *instance;

  AppHandlers handlers;
  handlers.on_second_instance = [&a](std::vector<std::string> args, std::string cwd) {
    on_second_instance(a, args, cwd);
  };
  handlers.invoke = [&a](Invocation& request) { return invoke_handler(a, request); };
  handlers.setup = [&a] { return setup_app(a); };
  handlers.on_window_event = [&a](const std::string& label, WindowEventKind kind) {
    return on_main_window_event(a, label, kind);
  };
  handlers.on_tray_menu = [&a](const std::string& id) { on_tray_menu_event(a, id); };
  handlers.on_tray_icon = [&a](TrayIconEvent event) { on_tray_icon_event(a, event); };
  handlers.on_run_event = [&a](const RunEvent& event) { return on_run_event(a, event); };

  const AppContext context = context_on_own_thread();
  return shell.run(context, std::move(handlers));
}

}  // namespace pelorin
