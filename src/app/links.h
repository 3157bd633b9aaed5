#pragma once
// Opening things outside the panel: the maker's web pages, the hosted
// offering's page, the instance's folders, the server's configuration file
// and the running server in the system browser.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

// Whether `url` lies on one of the maker's four web origins: exactly the
// origin, or the origin followed by "/" or "?" and anything at all.
bool link_allowed(std::string_view url);

// The hosted offering's page, with the launcher's campaign query.
std::string cloud_page_url();

// Opens an allowed link with the default browser; else "link not allowed".
Status_ open_link(Shell& shell, const std::string& url);
// Records the click (source "panel" when none is given), then opens the page.
Status_ open_cloud(Shell& shell, const std::optional<std::string>& source);
// "logs" and "data" pick those folders of the desktop instance; any other
// kind picks the instance directory itself.
Status_ open_folder(Shell& shell, const std::string& kind);
// Opens config.yaml, or reveals it when it cannot be opened.
Status_ open_config_file(Shell& shell);
// Opens the installed server's address in the default browser.
Status_ open_in_browser(Shell& shell, const std::optional<std::string>& source);

}  // namespace pelorin
