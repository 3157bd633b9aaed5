// Lengthening the engine's heap scavenger period, whatever the symbol that
// the engine's library exports under its name is and holds.
#include "platform/gtk/page_extension/heap_pace.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace pelorin::test {
namespace {

using page_extension::kScavengePeriodMs;
using page_extension::kScavengePeriodSymbol;
using page_extension::pace_scavenge_period;
using page_extension::symbol_size;

const std::string kLeft = std::string("who: the web engine's ") + kScavengePeriodSymbol;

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
      {1, kScavengePeriodMs, nullptr},    // the shortest that is a period
      {kScavengePeriodMs, kScavengePeriodMs, nullptr},
      {5000, 5000, nullptr},  // already slower: kept
      {60'000, 60'000, nullptr},
      // Not a period: some other value under the name.
      {0.5, 0.5, "0.5"},
      {1e-300, 1e-300, "1e-300"},
      // An integer's bits read as a double.
      {std::bit_cast<double>(std::int64_t{100}), std::bit_cast<double>(std::int64_t{100}), "4.94066e-322"},
      {0, 0, "0"},
      {-100, -100, "-100"},
      {60'001, 60'001, "60001"},
      {1e9, 1e9, "1e+09"},
      {inf, inf, "inf"},
      {nan, nan, "nan"},
  };
  for (const Case& c : cases) {
    double period = c.before;
    testing::internal::CaptureStderr();
    pace_scavenge_period(&period, sizeof period, "who");
    const std::string said = testing::internal::GetCapturedStderr();
    if (std::isnan(c.after))
      EXPECT_TRUE(std::isnan(period));
    else
      EXPECT_EQ(period, c.after) << c.before;
    EXPECT_EQ(said, c.reads ? kLeft + " reads " + c.reads + "; it is left as it is\n" : "") << c.before;
  }
}

TEST(HeapPace, LeavesWhatIsNoDoubleOrIsNotThere) {
  // Room for a double at an address that no double may have.
  alignas(double) unsigned char bytes[2 * sizeof(double)] = {};
  const double engine_pace = 100;
  std::memcpy(bytes + 1, &engine_pace, sizeof engine_pace);
  double well_placed = 100;
  // A symbol of the C library that is an int.
  void* an_int = dlsym(RTLD_DEFAULT, "optind");
  ASSERT_NE(an_int, nullptr);
  struct Case {
    const char* what;
    void* symbol;
    std::size_t size;
    const char* said;
  };
  const Case cases[] = {
      {"misaligned", bytes + 1, sizeof(double), " is not a double; it is left as it is\n"},
      {"an int", &well_placed, sizeof(int), " is not a double; it is left as it is\n"},
      {"a larger object", &well_placed, 2 * sizeof(double), " is not a double; it is left as it is\n"},
      {"of no known size", &well_placed, 0, " is not a double; it is left as it is\n"},
      {"the C library's optind", an_int, symbol_size(an_int), " is not a double; it is left as it is\n"},
  };
  for (const Case& c : cases) {
    // Only the bytes the symbol has.
    const std::size_t length = c.size > 0 && c.size < sizeof(double) ? c.size : sizeof(double);
    const std::string before(static_cast<const char*>(c.symbol), length);
    testing::internal::CaptureStderr();
    pace_scavenge_period(static_cast<double*>(c.symbol), c.size, "who");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kLeft + c.said) << c.what;
    EXPECT_EQ(std::string(static_cast<const char*>(c.symbol), length), before) << c.what;
  }

  testing::internal::CaptureStderr();
  pace_scavenge_period(nullptr, 0, "who");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "who: the web engine has no pas_scavenger_period_in_milliseconds; its heap keeps its own pace\n");
}

// The sizes come from the dynamic linker's tables: an int the C library
// exports is no double, and only a symbol's first byte names it.
TEST(HeapPace, ReadsASymbolsSizeFromTheDynamicLinker) {
  void* optind_symbol = dlsym(RTLD_DEFAULT, "optind");
  ASSERT_NE(optind_symbol, nullptr);
  EXPECT_EQ(symbol_size(optind_symbol), sizeof(int));
  EXPECT_EQ(symbol_size(static_cast<char*>(optind_symbol) + 1), 0u);
  int local = 0;
  EXPECT_EQ(symbol_size(&local), 0u);
  EXPECT_EQ(symbol_size(nullptr), 0u);

  // The engine these tests link is one whose period is a double.
  void* period = dlsym(RTLD_DEFAULT, kScavengePeriodSymbol);
  ASSERT_NE(period, nullptr);
  EXPECT_EQ(symbol_size(period), sizeof(double));
}

}  // namespace
}  // namespace pelorin::test
