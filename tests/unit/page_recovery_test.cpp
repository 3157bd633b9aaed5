// When a window reloads its page after its web process ends, and when it
// shows the error page instead.
#include "platform/gtk/page_recovery.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace pelorin::test {
namespace {

// Plays a run of happenings, "<second>e" for a web process that ends at
// that second and "<second>u" for the page asked for anew (the user's click,
// the window shown), and gives the steps the ends got: R reload, E error
// page, N nothing.
std::string replay(PageRecovery& recovery, const char* happenings) {
  const auto start = PageRecovery::Clock::time_point{};
  std::istringstream in(happenings);
  std::string steps;
  for (std::string happening; in >> happening;) {
    const auto at = start + std::chrono::seconds(std::stoi(happening));
    if (happening.back() == 'u') {
      recovery.page_requested();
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
  return steps;
}

TEST(PageRecovery, ReloadsAFewTimesAMinuteThenShowsTheErrorPage) {
  struct Case {
    const char* what;
    const char* happenings;
    const char* steps;
  };
  const Case cases[] = {
      {"a process that ends at every start, then the error page's", "0e 0e 0e 0e 0e 0e 1e", "RR EEE NN"},
      {"ends a minute apart are each reloaded", "0e 60e 120e 180e", "RRRR"},
      {"only the last minute counts", "0e 30e 61e 89e", "RRRE"},
      {"the error page's process ending a minute apart", "0e 0e 0e 10e 70e 130e 190e", "RR EEEEE"},
      {"the user's reload from the error page ends within the minute", "0e 0e 0e 10u 10e 10e 10e 10e", "RRE EEEN"},
      {"the user's reload a minute later", "0e 0e 0e 70u 70e 70e 70e 70e 70e 70e", "RRE RREEEN"},
      {"a request for the page brings back a window left without one", "0e 0e 0e 0e 0e 0e 10u 10e 10e", "RREEEN EE"},
      {"a click before the budget is spent changes nothing", "0e 5u 5e 6e", "RRE"},
  };
  for (const Case& c : cases) {
    PageRecovery recovery;
    std::string expected = c.steps;
    std::erase(expected, ' ');
    EXPECT_EQ(replay(recovery, c.happenings), expected) << c.what;
  }
}

// Whether a request for the window should load its page anew (the error
// page or nothing is up), and whether nothing is up at all.
TEST(PageRecovery, SaysWhenTheWindowHasLostItsPage) {
  struct Case {
    const char* happenings;
    bool lost;
    bool nothing;
  };
  const Case cases[] = {
      {"", false, false},
      {"0e 0e", false, false},
      {"0e 0e 0e", true, false},
      {"0e 0e 0e 0e 0e", true, false},
      {"0e 0e 0e 0e 0e 0e", true, true},
      {"0e 0e 0e 5u", false, false},
      {"0e 0e 0e 0e 0e 0e 5u", false, false},
  };
  for (const Case& c : cases) {
    PageRecovery recovery;
    replay(recovery, c.happenings);
    EXPECT_EQ(recovery.page_lost(), c.lost) << c.happenings;
    EXPECT_EQ(recovery.nothing_shown(), c.nothing) << c.happenings;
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
