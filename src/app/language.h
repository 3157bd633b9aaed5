#pragma once
#include <map>
#include <string>

#include "app/app.h"

namespace pelorin {

// The body of the set_ui_prefs command.
Status_ set_ui_prefs(App& app, const std::map<std::string, std::string>& tray_labels,
                     const std::string& plctl_language);

}  // namespace pelorin
