// Lengthening the engine's heap scavenger period, whatever the variable that
// the engine's library exports under its name holds.
#include "platform/gtk/page_extension/heap_pace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace pelorin::test {
namespace {

using page_extension::kScavengePeriodMs;
using page_extension::pace_scavenge_period;

TEST(HeapPace, LengthensOnlyAShorterPlausiblePeriod) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double before;
    double after;
    const char* reads;  // as the message gives it, when the value is left
  };
  const Case cases[] = {
      {100, kScavengePeriodMs, nullptr},  // the engine's own pace
      {1, kScavengePeriodMs, nullptr},
      {kScavengePeriodMs, kScavengePeriodMs, nullptr},
      {5000, 5000, nullptr},  // already slower: kept
      // Not a period: some other value under the name.
      {0, 0, "0"},
      {-100, -100, "-100"},
      {1e9, 1e9, "1e+09"},
      {inf, inf, "inf"},
      {nan, nan, "nan"},
  };
  for (const Case& c : cases) {
    double period = c.before;
    testing::internal::CaptureStderr();
    pace_scavenge_period(&period, "who");
    const std::string said = testing::internal::GetCapturedStderr();
    if (std::isnan(c.after))
      EXPECT_TRUE(std::isnan(period));
    else
      EXPECT_EQ(period, c.after) << c.before;
    EXPECT_EQ(said, c.reads ? "who: the web engine's pas_scavenger_period_in_milliseconds reads " +
                                  std::string(c.reads) + "; it is left as it is\n"
                            : "")
        << c.before;
  }
}

TEST(HeapPace, AnEngineWithoutThePeriodIsTold) {
  testing::internal::CaptureStderr();
  pace_scavenge_period(nullptr, "who");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "who: the web engine has no pas_scavenger_period_in_milliseconds; its heap keeps its own pace\n");
}

}  // namespace
}  // namespace pelorin::test
