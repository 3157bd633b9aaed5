#pragma once
// What a window does when its web process ends without being asked to (a
// crash, the system ending it for memory). The page is reloaded at once, in
// a new process; a process that ends at every start (a broken engine, a
// page that crashes it) would be replaced for ever, so a window reloads at
// most kReloads times within kPeriod and then shows a plain error page with
// a button that loads its page again. The error page is static, so its own
// process ending is no loop of the page's making: it is shown anew, up to
// kErrorShows times within kPeriod since the page was last asked for. Past
// that the window has no page: it shows the same message and button with
// its own widgets instead, and any request of the user's loads its page
// again.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace pelorin {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReloads = 2;
  static constexpr std::size_t kErrorShows = 3;
  static constexpr std::chrono::seconds kPeriod{60};

  enum class Step { Reload, ShowError, Nothing };

  // The window's web process has ended at `now`: what to do.
  Step process_ended(Clock::time_point now);

  // The page was asked for anew (a click or a key of the user's in the
  // window, the window asked to show, the launcher sending it to an
  // address): what loads next is the page, and a process that ends after
  // this is the page's.
  void page_requested() {
    showing_ = Showing::Page;
    error_shows_.clear();
  }

  // The window shows the error page, or no page at all: a request for the
  // window should load its page anew.
  bool page_lost() const { return showing_ != Showing::Page; }
  // The window has no page, nor a process to take the user's clicks: it
  // shows its own message in place of the web view.
  bool nothing_shown() const { return showing_ == Showing::Nothing; }

 private:
  enum class Showing { Page, ErrorPage, Nothing };
  std::deque<Clock::time_point> reloads_;
  std::deque<Clock::time_point> error_shows_;
  Showing showing_ = Showing::Page;
};

// What a window that lost its page says, on the error page and, once even
// that keeps ending, in the window's own widgets. Both show before the panel
// could load its translations, so the texts are plain English.
inline constexpr const char* kPageEndedTitle = "Something went wrong";
inline constexpr const char* kPageEndedDetail =
    "This window's page stopped unexpectedly several times in a row, so it was not reloaded again.";
inline constexpr const char* kPageEndedReload = "Reload";

// The error page, whose button loads `url`.
std::string page_ended_html(const std::string& url);

}  // namespace pelorin
