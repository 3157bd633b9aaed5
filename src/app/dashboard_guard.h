#pragma once
// The dashboard's navigation guard: the window stays on the local server,
// web and mail links go to the system, and the dashboard's own request for an
// account sign-in becomes the launcher's handoff in the system browser.
#include <boost/url/url.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/web_url.h"

namespace pelorin {

// What the guard keeps for the life of the window.
struct DashboardGuard {
  App* app = nullptr;
  boost::urls::url endpoint_url;
  std::string endpoint;
  std::optional<WebOrigin> endpoint_origin;
  // What an intercepted sign-in starts; empty: the sign-in completion task.
  std::function<void()> start_sign_in{};
};

DashboardGuard make_dashboard_guard(App& app, boost::urls::url endpoint_url, std::string endpoint);

// Decides one navigation of the dashboard web view; true loads the target.
// Never waits: an intercepted sign-in runs in a task of its own. Only a
// navigation the user started (`by_user`) is handed to the system's opener:
// an embedded frame loading, or a page moving on by itself, never opens
// anything outside the window.
bool dashboard_navigation_guard(const DashboardGuard& guard, std::string_view target, bool by_user = true);

// Whether a `redirect_uri` value names the server's sign-in callback page
// exactly (same origin, path "/auth/space/callback", no query at all).
bool is_sign_in_callback(const DashboardGuard& guard, std::string_view address);

}  // namespace pelorin
