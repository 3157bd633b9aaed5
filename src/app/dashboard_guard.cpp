#include "app/dashboard_guard.h"

#include "app/dashboard.h"
#include "app/runtime.h"

namespace pelorin {

DashboardGuard make_dashboard_guard(App& app, boost::urls::url endpoint_url, std::string endpoint) {
  DashboardGuard guard;
  guard.app = &app;
  guard.endpoint_origin = web_origin(endpoint_url);
  guard.endpoint_url = std::move(endpoint_url);
  guard.endpoint = std::move(endpoint);
  return guard;
}

bool is_sign_in_callback(const DashboardGuard& guard, std::string_view address) {
  Result<boost::urls::url> parsed = parse_web_url(address);
  if (!parsed || !guard.endpoint_origin) return false;
  return web_origin(*parsed) == guard.endpoint_origin && parsed->encoded_path() == "/auth/space/callback" &&
         !parsed->has_query();
}

bool dashboard_navigation_guard(const DashboardGuard& guard, std::string_view target, bool by_user) {
  Result<boost::urls::url> parsed = parse_web_url(target);

  // 1. The server's own pages.
  if (parsed && guard.endpoint_origin && web_origin(*parsed) == guard.endpoint_origin) return true;

  // 2. Inline content.
  const std::string scheme = url_scheme(target);
  if (scheme == "about" || scheme == "data" || scheme == "blob") return true;

  // 3. The dashboard asking the account service for a sign-in that returns
  //    to the server: the launcher runs its own handoff instead. A page may
  //    ask for it from a script once a request has come back, with no user
  //    action left to see, so this holds for every navigation.
  if (parsed && parsed->has_query()) {
    for (const auto& [name, value] : form_pairs(parsed->encoded_query())) {
      if (name != "redirect_uri" || !is_sign_in_callback(guard, value)) continue;
      if (guard.start_sign_in) {
        guard.start_sign_in();
      } else {
        App* app = guard.app;
        spawn([app, endpoint = guard.endpoint] { complete_dashboard_sign_in(*app, endpoint); });
      }
      return false;
    }
  }

  // 4. The web and mail belong to the system's own programs; a text that is
  //    no valid address leads nowhere. WebKit does not say which frame a
  //    navigation is for, but an embedded frame's loads come without a user
  //    action: only what the user started leaves for another program.
  if (parsed && by_user && (scheme == "http" || scheme == "https" || scheme == "mailto")) {
    (void)guard.app->shell.open_url(std::string(target));
    return false;
  }

  // 5. Anything else stays out.
  return false;
}

}  // namespace pelorin
