#include "app/app.h"
#include "app/operations.h"
#include "app/runtime.h"
#include "app/tray.h"
#include "instance/deployment.h"
#include "instance/health.h"
#include "instance/home.h"
#include "telemetry/telemetry.h"

namespace pelorin {

Status_ setup_app(App& a) {
  // 1. The tray menu, labelled for the system language. The language check
  //    waits on a program (bounded, but on the window's thread): once only.
  const TrayLabels defaults = default_tray_labels();
  auto menu = build_tray_menu(defaults, defaults);
  if (!menu) return fail(menu.error());
  // 2. The tray icon; the shell keeps it under the id "main".
  if (auto made = a.shell.create_tray(kTrayId, "Pelorin", *menu); !made) return made;
  // 3. An installed server that does not answer is started; a refusal is
  //    of no interest here. The file and the probe wait on the ordered lane,
  //    not on the window's thread; the panel's first status comes after.
  App* app = &a;
  spawn_ordered([app] {
    if (const auto record = deployment_if_ready(desktop_instance_dir()); record && !health_check(record->port))
      (void)start_op(*app, "start", "startup");
  });
  // 4. The start-up report, detached.
  Shell* shell = &a.shell;
  spawn([shell] { report_app_launch(*shell); });
  return {};
}

}  // namespace pelorin
