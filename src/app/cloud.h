#pragma once
// The maker's hosted-offering page, opened from the tray and from the panel.
#include <string>

#include "app/app.h"

namespace pelorin {

// The hosted offering's address with the launcher's campaign query.
std::string cloud_page_url();

// Records the usage event for `source`, then opens the page in the default
// browser; the opener's failure is the result.
Status_ open_cloud(App& app, const std::string& source);

}  // namespace pelorin
