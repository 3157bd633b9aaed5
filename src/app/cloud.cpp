#include "app/cloud.h"

#include "identity.h"
#include "telemetry/telemetry.h"

namespace pelorin {

std::string cloud_page_url() {
  std::string base = identity::kCloudUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/?utm_source=pelorin_desktop&utm_medium=app&utm_campaign=desktop_beta";
}

Status_ open_cloud(App& app, const std::string& source) {
  // The usage event goes out even when the page then fails to open.
  track_event(app.shell, TelemetryEvent{.operation = "cloud_cta_click", .outcome = "ok"}.insert_feature(
                             "source", source));
  return app.shell.open_url(cloud_page_url());
}

}  // namespace pelorin
