#include "app/tray.h"

#include "app/dashboard.h"
#include "app/lifecycle_events.h"
#include "app/links.h"
#include "app/operations.h"
#include "app/runtime.h"
#include "instance/deployment.h"
#include "instance/home.h"
#include "platform/system_language.h"

namespace pelorin {

namespace {

struct DefaultLabel {
  const char* id;
  const char* chinese;
  const char* english;
};

constexpr DefaultLabel kDefaultLabels[] = {
    {"panel", "打开控制面板", "Open control panel"},
    {"dashboard", "打开 Pelorin", "Open Pelorin"},
    {"start", "启动", "Start"},
    {"stop", "停止", "Stop"},
    {"settings", "设置", "Settings"},
    {"cloud", "需要 24 小时在线？试试 Pelorin Cloud", "Need 24/7 uptime? Try Pelorin Cloud"},
    {"quit", "退出（停止 Pelorin）", "Quit (stops Pelorin)"},
};

MenuEntry item(const std::string& id, std::string text) { return MenuEntry{id, std::move(text), false}; }
MenuEntry separator() { return MenuEntry{{}, {}, true}; }

// Quit from the tray: with nothing installed, or while another operation
// holds the guard, the launcher exits at once and the exit clean-up does the
// rest; otherwise the quit operation stops the server and then exits.
void quit_from_tray(App& app) {
  if (!read_deployment(desktop_instance_dir())) {
    app.shell.request_exit(0);
    return;
  }
  if (start_op(app, "quit", "tray"))
    hide_all_windows(app);
  else
    app.shell.request_exit(0);
}

}  // namespace

TrayLabels default_tray_labels() {
  const bool chinese = prefers_chinese();
  TrayLabels labels;
  for (const auto& d : kDefaultLabels) labels.emplace(d.id, chinese ? d.chinese : d.english);
  return labels;
}

std::string tray_label(const TrayLabels& user, const TrayLabels& defaults, const std::string& id) {
  if (auto it = user.find(id); it != user.end()) return it->second;
  if (auto it = defaults.find(id); it != defaults.end()) return it->second;
  return {};
}

Result<std::vector<MenuEntry>> build_tray_menu(const TrayLabels& labels) {
  // The defaults are taken on every build, so a rebuild follows a change of
  // the system language for the ids the panel did not send.
  return build_tray_menu(labels, default_tray_labels());
}

Result<std::vector<MenuEntry>> build_tray_menu(const TrayLabels& labels, const TrayLabels& defaults) {
  auto label = [&](const char* id) { return item(id, tray_label(labels, defaults, id)); };
  return std::vector<MenuEntry>{
      label("panel"),    label("dashboard"), separator(),    label("start"), label("stop"),
      label("settings"), separator(),        label("cloud"), separator(),    label("quit"),
  };
}

void on_tray_menu_event(App& app, const std::string& item_id) {
  // Every action ignores its own result: a refusal or a failed open leaves
  // no trace in the tray.
  if (item_id == "panel") {
    show_main_window(app);
  } else if (item_id == "dashboard") {
    spawn([&app] { open_dashboard_from_tray(app); });
  } else if (item_id == "start") {
    (void)start_op(app, "start", "tray");
    show_main_window(app);
  } else if (item_id == "stop") {
    (void)start_op(app, "stop", "tray");
  } else if (item_id == "settings") {
    show_main_window(app);
    (void)app.shell.emit_to(kMainWindow, "open-settings", "null");
  } else if (item_id == "cloud") {
    // The usage record reads the data folder: off the window's thread.
    spawn_ordered([&app] { (void)open_cloud(app.shell, std::string("tray")); });
  } else if (item_id == "quit") {
    spawn_ordered([&app] { quit_from_tray(app); });
  }
}

void on_tray_icon_event(App& app, TrayIconEvent event) {
  // Only the released primary button brings the panel forward; the shell
  // opens the menu on the secondary click by itself.
  if (event == TrayIconEvent::LeftUp) show_main_window(app);
}

}  // namespace pelorin
