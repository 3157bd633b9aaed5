#include "app/tray.h"

namespace pelorin {

TrayLabels default_tray_labels() { return {}; }

Result<std::vector<MenuEntry>> build_tray_menu(const TrayLabels&) {
  return std::vector<MenuEntry>{};
}

void on_tray_menu_event(App&, const std::string&) {}

void on_tray_icon_event(App&, TrayIconEvent) {}

}  // namespace pelorin
