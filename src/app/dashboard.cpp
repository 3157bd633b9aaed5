/*
 * Opens the dashboard window and signs it in. show_or_create_dashboard() raises a window that is
 * already open, or spawns create_dashboard_window(), which waits for the sign-in and looks for a
 * window again before building one. The page script turns outbound links into plain navigations,
 * so that the guard behind on_navigation sees them. complete_dashboard_sign_in() forces a new
 * sign-in later and touches only a window that still exists. The tasks hold the App by reference,
 * so it must outlive them.
 */
#include "app/dashboard.h"

#include "app/lifecycle_events.h"

#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/dashboard_guard.h"
#include "app/runtime.h"
#include "common/web_url.h"
#include "identity.h"
#include "instance/deployment.h"
#include "session/sign_in.h"
#include "telemetry/telemetry.h"

namespace pelorin {

namespace {

constexpr int kWidth = 1280, kHeight = 820, kMinWidth = 900, kMinHeight = 600;

void report_window_error(const std::string& text) {
  std::fputs(("failed to open the Pelorin window: " + text + "\n").c_str(), stderr);
}

// Runs the sign-in on the blocking pool and waits for it; none when that
// job ended abnormally or never ran.
std::optional<std::string> sign_in_on_blocking_pool(Shell& shell, const std::string& endpoint, bool force) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> address = done->get_future();
  spawn_blocking([done, &shell, endpoint, force] {
    try {
      done->set_value(resolve_dashboard_url(shell, endpoint, force));
    } catch (...) {
      // Hands the exception to the waiting side, where get() rethrows it and the catch there turns
      // it into none.
      done->set_exception(std::current_exception());
    }
  });
  try {
    // Blocks the calling thread until the job has answered, so call this from a task and not from
    // the window's main thread.
    return address.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Status_ show_or_create_dashboard(App& app, const std::optional<std::string>& source) {
  Result<std::string> endpoint = installed_endpoint();
  if (!endpoint) return fail(endpoint.error());

  track_event(app.shell, TelemetryEvent{.operation = "open_dashboard", .outcome = "ok"}.insert_feature(
                             "source", source.value_or("panel")));

  Shell& shell = app.shell;
  if (shell.has_window(kDashboardLabel)) {
    (void)shell.window_unminimize(kDashboardLabel);
    // A failure to unminimize is ignored, but a failed show ends the call with its error and focus
    // is not tried.
    if (Status_ shown = shell.window_show(kDashboardLabel); !shown) return shown;
    return shell.window_focus(kDashboardLabel);
  }
  // An interactive sign-in is under way; its own task builds the window.
  if (LOGIN_RUNNING.load()) return {};

  spawn([&app, endpoint = std::move(*endpoint)]() mutable { create_dashboard_window(app, std::move(endpoint)); });
  // Success means only that the task was started; the window may still fail to appear.
  return {};
}

void open_dashboard_from_tray(App& app) {
  // Covers the failures known at once, such as a missing installation. An error later in the
  // spawned task does not bring the main window forward.
  if (!show_or_create_dashboard(app, std::string("tray"))) show_main_window(app);
}

void create_dashboard_window(App& app, std::string endpoint) {
  Shell& shell = app.shell;
  // Without a sign-in result the window starts at the plain endpoint, so a failed sign-in still
  // leads to a dashboard.
  const std::string start = sign_in_on_blocking_pool(shell, endpoint, false).value_or(endpoint);

  if (shell.has_window(kDashboardLabel)) {  // another open won the race
    (void)shell.window_unminimize(kDashboardLabel);
    (void)shell.window_show(kDashboardLabel);
    if (Status_ focused = shell.window_focus(kDashboardLabel); !focused) report_window_error(focused.error());
    return;
  }

  Result<boost::urls::url> endpoint_url = parse_web_url(endpoint);
  if (!endpoint_url) return report_window_error(endpoint_url.error());
  // Only checks that the start address parses; the window is given the original text.
  if (Result<boost::urls::url> start_url = parse_web_url(start); !start_url)
    return report_window_error(start_url.error());

  // Shared because the navigation callback is used after this function returns and must keep the
  // guard alive.
  auto guard = std::make_shared<const DashboardGuard>(make_dashboard_guard(app, std::move(*endpoint_url), endpoint));

  WindowSpec spec;
  spec.label = kDashboardLabel;
  spec.url = start;
  spec.title = identity::kProductName;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  spec.center = true;
  spec.init_script = dashboard_page_script(identity::kPackageVersion);
  spec.on_navigation = [guard](const std::string& target, bool by_user) {
    return dashboard_navigation_guard(*guard, target, by_user);
  };
  if (Status_ built = shell.create_window(spec); !built) report_window_error(built.error());
}

void complete_dashboard_sign_in(App& app, std::string endpoint) {
  Shell& shell = app.shell;
  const std::optional<std::string> address = sign_in_on_blocking_pool(shell, endpoint, true);
  // The user may have closed the window during the sign-in; the address is then dropped and no
  // window is built.
  if (!address || !shell.has_window(kDashboardLabel)) return;
  Result<boost::urls::url> parsed = parse_web_url(*address);
  if (!parsed) return;
  // Only a signed-in address is loaded; the plain one leaves the page alone.
  if (parsed->encoded_path() == "/auth/launcher") (void)shell.window_navigate(kDashboardLabel, *address);
  (void)shell.window_unminimize(kDashboardLabel);
  (void)shell.window_show(kDashboardLabel);
  (void)shell.window_focus(kDashboardLabel);
}

std::string dashboard_page_script(std::string_view version) {
  // The dump is plain ASCII, with invalid UTF-8 replaced instead of throwing, so it can stand in
  // the script as an object literal: version 1.2 gives {"version":"1.2"}.
  const std::string desktop =
      nlohmann::json{{"version", std::string(version)}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // Addresses are resolved against the current page, so "/settings" counts as internal, and one
  // that cannot be parsed does too. The click listener runs in the capture phase, ahead of the
  // handlers on the link itself. An internal window.open still reaches the browser's own function.
  return R"JS((function () {
  "use strict";
  try {
    Object.defineProperty(window, "__PELORIN_DESKTOP__", {
      value: Object.freeze()JS" +
         desktop + R"JS(),
      enumerable: true
    });
  } catch (e) {}

  function external(address) {
    try {
      return new URL(address, window.location.href).origin !== window.location.origin;
    } catch (e) {
      return false;
    }
  }

  document.addEventListener("click", function (event) {
    var from = event.target;
    var anchor = from && typeof from.closest === "function" ? from.closest("a[href]") : null;
    if (!anchor || event.defaultPrevented) return;
    if (anchor.target === "_blank" || external(anchor.href)) {
      event.preventDefault();
      window.location.href = anchor.href;
    }
  }, true);

  var keptOpen = window.open;
  window.open = function (address) {
    if (address && external(String(address))) {
      window.location.href = String(address);
      return null;
    }
    return keptOpen.apply(window, arguments);
  };
})();
)JS";
}

}  // namespace pelorin
