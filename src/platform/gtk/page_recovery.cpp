/*
 * Picks the next step when a window's web process ends, and builds the error page's HTML.
 * process_ended() moves showing_ from the page to the error page to nothing as the recent times in
 * reloads_ and error_shows_ reach their limits. Only page_requested() leads back to the page.
 */
#include "platform/gtk/page_recovery.h"

#include <glib.h>

#include <string_view>

#include "platform/gtk/gobject_ptr.h"

namespace pelorin {

namespace {

// Drops the times of `times` that lie a whole period before `now`.
void forget_before(std::deque<PageRecovery::Clock::time_point>& times, PageRecovery::Clock::time_point now) {
  while (!times.empty() && now - times.front() >= PageRecovery::kPeriod) times.pop_front();
}

}  // namespace

PageRecovery::Step PageRecovery::process_ended(Clock::time_point now) {
  // Times are appended in order, so dropping from the front is enough; one exactly 60 s old no
  // longer counts.
  forget_before(reloads_, now);
  forget_before(error_shows_, now);
  if (showing_ == Showing::Nothing) return Step::Nothing;
  // Ends at 0, 10 and 20 s give Reload, Reload, ShowError. page_requested() keeps reloads_, so a
  // requested page ending at 30 s goes straight to the error page.
  if (showing_ == Showing::Page && reloads_.size() < kReloads) {
    reloads_.push_back(now);
    return Step::Reload;
  }
  if (error_shows_.size() < kErrorShows) {
    error_shows_.push_back(now);
    showing_ = Showing::ErrorPage;
    return Step::ShowError;
  }
  showing_ = Showing::Nothing;
  return Step::Nothing;
}

std::string page_ended_html(const std::string& url) {
  // Quotes are escaped too, so a quote in `url` does not end the href attribute.
  const auto escaped = [](std::string_view text) {
    const GCharPtr e(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
    return std::string(e.get());
  };
  // The button sits in the middle of the window, the texts above it.
  return std::string(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Pelorin Desktop</title>
<meta name="color-scheme" content="light dark">
<style>
body { margin: 0; font: 15px/1.5 system-ui, sans-serif; }
main { position: fixed; left: 0; right: 0; bottom: 50%; padding: 0 32px 32px; text-align: center; }
h1 { font-size: 18px; margin: 0 0 8px; }
p { margin: 0; opacity: 0.8; }
a { position: fixed; left: 50%; top: 50%; transform: translate(-50%, -50%); padding: 8px 24px;
    border-radius: 6px; background: #2563eb; color: #fff; text-decoration: none; font-weight: 600; }
</style></head>
<body><main><h1>)") +
         escaped(kPageEndedTitle) + "</h1>\n<p>" + escaped(kPageEndedDetail) +
         "</p></main>\n<a role=\"button\" href=\"" + escaped(url) + "\">" + escaped(kPageEndedReload) +
         "</a></body></html>\n";
}

}  // namespace pelorin
