#pragma once
// The tray icon's labels, menu and handlers.
#include <map>
#include <string>
#include <vector>

#include "app/app.h"

namespace pelorin {

inline constexpr const char* kTrayId = "main";

using TrayLabels = std::map<std::string, std::string>;

TrayLabels default_tray_labels();
Result<std::vector<MenuEntry>> build_tray_menu(const TrayLabels& labels);
void on_tray_menu_event(App& app, const std::string& item_id);
void on_tray_icon_event(App& app, TrayIconEvent event);

}  // namespace pelorin
