// When a window reloads its page after its web process ends, and when it
// shows the error page instead.
#include "platform/gtk/page_recovery.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace pelorin::test {
namespace {

// Each case is a run of happenings, "<second>e" for a web process that ends
// at that second and "<second>u" for the user asking for a page, and the
// steps the ends get: R reload, E error page, N nothing.
TEST(PageRecovery, ReloadsAFewTimesAMinuteThenShowsTheErrorPage) {
  struct Case {
    const char* what;
    const char* happenings;
    const char* steps;
  };
  const Case cases[] = {
      {"a process that ends at every start", "0e 0e 0e 0e 1e", "RREN N"},
      {"ends a minute apart are each reloaded", "0e 60e 120e 180e", "RRRR"},
      {"only the last minute counts", "0e 30e 61e 89e", "RRRE"},
      {"the user's reload from the error page ends within the minute", "0e 0e 0e 10u 10e 10e", "RREEN"},
      {"the user's reload a minute later", "0e 0e 0e 70u 70e 70e 70e 70e", "RRERREN"},
      {"a click before the budget is spent changes nothing", "0e 5u 5e 6e", "RRE"},
  };
  for (const Case& c : cases) {
    PageRecovery recovery;
    const auto start = PageRecovery::Clock::time_point{};
    std::istringstream in(c.happenings);
    std::string steps;
    for (std::string happening; in >> happening;) {
      const auto at = start + std::chrono::seconds(std::stoi(happening));
      if (happening.back() == 'u') {
        recovery.user_navigated();
        continue;
      }
      switch (recovery.process_ended(at)) {
        case PageRecovery::Step::Reload:
          steps += 'R';
          break;
        case PageRecovery::Step::ShowError:
          steps += 'E';
          break;
        case PageRecovery::Step::Nothing:
          steps += 'N';
          break;
      }
    }
    std::string expected = c.steps;
    std::erase(expected, ' ');
    EXPECT_EQ(steps, expected) << c.what;
  }
}

TEST(PageRecovery, TheErrorPageLoadsTheAddressItIsGiven) {
  const std::string html = page_ended_html("pelorin://app/index.html?a=1&b=\"2\"");
  EXPECT_NE(html.find("href=\"pelorin://app/index.html?a=1&amp;b=&quot;2&quot;\""), std::string::npos) << html;
  EXPECT_NE(html.find(">Reload</a>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::test
