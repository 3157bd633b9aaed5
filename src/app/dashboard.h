#pragma once
// The dashboard window: the local server's own web dashboard inside the
// launcher, signed in to the user's account when that can be done.
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace pelorin {

inline constexpr const char* kDashboardLabel = "dashboard";

// The `open_dashboard` command and the tray's dashboard item: brings an open
// dashboard to the front, or starts building one; never waits for the
// sign-in. Fails with "Pelorin is not installed" when there is no ready
// installation, or with the error of showing or focusing the open window.
// Sends the "open_dashboard" usage event once the endpoint is known, with
// `source` (default "panel").
Status_ show_or_create_dashboard(App& app, const std::optional<std::string>& source);

// The task behind the tray's dashboard item: the main window comes forward
// instead when the dashboard cannot be opened.
void open_dashboard_from_tray(App& app);

// The task that works out the start address (the sign-in runs on the
// blocking pool while this waits) and builds the window. Its errors go to
// the standard error stream only.
void create_dashboard_window(App& app, std::string endpoint);

// The task that the guard starts when the dashboard asks for a sign-in: runs
// the interactive handoff and loads the signed-in address.
void complete_dashboard_sign_in(App& app, std::string endpoint);

// The script run at the start of every page load in the dashboard: exposes
// `window.__PELORIN_DESKTOP__` = {version} frozen, and turns new-tab and
// cross-origin links and window.open calls into navigations of the page,
// which the guard then judges.
std::string dashboard_page_script(std::string_view version);

}  // namespace pelorin
