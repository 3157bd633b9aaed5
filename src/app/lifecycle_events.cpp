#include "app/lifecycle_events.h"

#include "app/exit_cleanup.h"

namespace pelorin {

void show_main_window(App& app) {
  if (!app.shell.has_window(kMainWindow)) return;
  (void)app.shell.window_unminimize(kMainWindow);
  (void)app.shell.window_show(kMainWindow);
  (void)app.shell.window_focus(kMainWindow);
}

void hide_all_windows(App& app) {
  for (const std::string& label : app.shell.webview_windows()) (void)app.shell.window_hide(label);
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

bool on_main_window_event(App& app, const std::string& label, WindowEventKind kind) {
  if (kind != WindowEventKind::CloseRequested || label != kMainWindow) return false;
  // Closing the panel only hides it: the launcher stays in the tray.
  (void)app.shell.window_hide(label);
  return true;
}

bool on_run_event(App& app, const RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::ExitRequested:
      // Only a request that carries an exit code ends the launcher.
      return !event.exit_code.has_value();
    case RunEvent::Kind::Exit:
      exit_cleanup(app);
      return false;
    case RunEvent::Kind::Reopen:
      show_main_window(app);
      return false;
    case RunEvent::Kind::Ready:
      return false;
  }
  return false;
}

}  // namespace pelorin
