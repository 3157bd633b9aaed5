#include "app/app.h"
#include "app/tray.h"

namespace pelorin {

Status_ setup_app(App& a) {
  // 1. The tray menu, labelled for the system language.
  auto menu = build_tray_menu(default_tray_labels());
  if (!menu) return fail(menu.error());
  // 2. The tray icon; the shell keeps it under the id "main".
  if (auto made = a.shell.create_tray(kTrayId, "Pelorin", *menu); !made) return made;
  return {};
}

}  // namespace pelorin
