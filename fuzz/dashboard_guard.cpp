// The dashboard's navigation guard: every address a server page navigates to.
// The first line of the input is the server's endpoint, the rest the target.
#include <cstdint>
#include <string>

#include "app/app.h"
#include "app/dashboard_guard.h"
#include "check.h"
#include "common/web_url.h"
#include "support/fake_shell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string endpoint = newline == std::string::npos ? "http://127.0.0.1:5300/" : input.substr(0, newline);
  const std::string target = newline == std::string::npos ? input : input.substr(newline + 1);
  auto endpoint_url = pelorin::parse_web_url(endpoint);
  if (!endpoint_url) return 0;

  pelorin::test::FakeShell shell;
  pelorin::App app(shell);
  int sign_ins = 0;
  pelorin::DashboardGuard guard = pelorin::make_dashboard_guard(app, *endpoint_url, endpoint);
  guard.start_sign_in = [&] { ++sign_ins; };

  const bool allowed = pelorin::dashboard_navigation_guard(guard, target);
  FUZZ_CHECK(pelorin::dashboard_navigation_guard(guard, target) == allowed);  // deterministic
  const auto opened = shell.actions();
  if (allowed) {
    // The window stays on the server's origin or shows inline content, and
    // nothing else happens.
    FUZZ_CHECK(opened.empty() && sign_ins == 0);
    const std::string scheme = pelorin::url_scheme(target);
    if (scheme != "about" && scheme != "data" && scheme != "blob") {
      auto parsed = pelorin::parse_web_url(target);
      FUZZ_CHECK(parsed && guard.endpoint_origin && pelorin::web_origin(*parsed) == guard.endpoint_origin);
    }
  }
  // What goes to the system is the target itself, once per decision.
  for (const auto& action : opened) FUZZ_CHECK(action == "open_url " + target);
  FUZZ_CHECK(opened.size() + static_cast<std::size_t>(sign_ins) <= 2);
  if (pelorin::is_sign_in_callback(guard, target)) {
    auto parsed = pelorin::parse_web_url(target);
    FUZZ_CHECK(parsed && pelorin::web_origin(*parsed) == guard.endpoint_origin);
  }
  return 0;
}
