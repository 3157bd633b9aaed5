#pragma once
// What a window does when its web process ends without being asked to (a
// crash, the system ending it for memory). The page is reloaded at once, in
// a new process; a process that ends at every start (a broken engine, a
// page that crashes it) would be replaced for ever, so a window reloads at
// most kReloads times within kPeriod and then shows a plain error page with
// a button that loads its page again. When the error page's own process
// ends, nothing more is tried until the user asks for the page.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace pelorin {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReloads = 2;
  static constexpr std::chrono::seconds kPeriod{60};

  enum class Step { Reload, ShowError, Nothing };

  // The window's web process has ended at `now`: what to do.
  Step process_ended(Clock::time_point now);

  // The user has asked for a page (a click or a key in the window): a
  // process that ends after this is handled anew.
  void user_navigated() { error_shown_ = false; }

 private:
  std::deque<Clock::time_point> reloads_;
  bool error_shown_ = false;
};

// The error page, whose button loads `url`. It is shown before the panel
// could load its translations, so its texts are plain English.
std::string page_ended_html(const std::string& url);

}  // namespace pelorin
