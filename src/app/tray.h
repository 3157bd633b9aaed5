#pragma once
// The tray icon's labels, menu and handlers.
#include <map>
#include <string>
#include <vector>

#include "app/app.h"

namespace pelorin {

inline constexpr const char* kTrayId = "main";

// Menu item id -> label shown for it.
using TrayLabels = std::map<std::string, std::string>;

// The default labels, Chinese when the system prefers Chinese, else English.
TrayLabels default_tray_labels();
// The user's label for the id (even an empty one), else the default, else "".
std::string tray_label(const TrayLabels& user, const TrayLabels& defaults, const std::string& id);
// The ten-entry menu: panel, dashboard, separator, start, stop, settings,
// separator, cloud, separator, quit. Keys other than the seven ids are ignored.
// The defaults are taken afresh, which asks the system for its language.
Result<std::vector<MenuEntry>> build_tray_menu(const TrayLabels& labels);
// The same with defaults the caller has just taken: start-up, which labels
// the menu with the defaults themselves, asks the system only once.
Result<std::vector<MenuEntry>> build_tray_menu(const TrayLabels& labels, const TrayLabels& defaults);

void on_tray_menu_event(App& app, const std::string& item_id);
void on_tray_icon_event(App& app, TrayIconEvent event);

}  // namespace pelorin
