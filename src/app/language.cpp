#include "app/language.h"

#include "app/tray.h"
#include "plctl/runner.h"

namespace pelorin {

Status_ set_ui_prefs(App& app, const std::map<std::string, std::string>& tray_labels,
                     const std::string& plctl_language) {
  // Stored first, and kept even when the menu cannot be replaced.
  lock_plctl_language().set(plctl_language == "zh" || plctl_language == "en" ? plctl_language : std::string());
  auto menu = build_tray_menu(tray_labels);
  if (!menu) return fail(menu.error());
  return app.shell.set_tray_menu(kTrayId, *menu);
}

}  // namespace pelorin
