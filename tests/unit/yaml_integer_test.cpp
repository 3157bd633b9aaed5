/*
 * Checks which texts count as YAML integers and which of them are valid ports. The first table
 * runs split_integer, which only takes the text apart and leaves the digits as text; the second
 * runs port_from_text, which must also keep the value within 16 bits.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "common/yaml_tree.h"

namespace pelorin::yaml {
namespace {

struct SplitCase {
  std::string_view text;
  bool valid;
  // The defaults serve the refused rows, which stop after the validity check and never compare
  // these fields.
  bool negative = false;
  int base = 10;
  std::string_view digits = {};
};

TEST(YamlIntegers, SplitIntoSignBaseAndDigits) {
  const SplitCase cases[] = {
      {"5300", true, false, 10, "5300"},
      {"+7", true, false, 10, "7"},
      {"-12", true, true, 10, "12"},
      {"-0", true, true, 10, "0"},
      {"007", true, false, 10, "007"},
      {"0x1f", true, false, 16, "1f"},
      {"0xAB", true, false, 16, "AB"},
      {"0o17", true, false, 8, "17"},
      // Only decimal numbers carry a sign; prefixes are lower case.
      {"-0x10", false},
      {"+0o7", false},
      {"0X10", false},
      {"0O7", false},
      {"", false},
      {"+", false},
      {"0x", false},
      {"0o", false},
      {"0o8", false},
      {"0xg", false},
      {"1a", false},
      {"1_000", false},
      {"1.0", false},
      {" 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IntegerText> split = split_integer(c.text);
    ASSERT_EQ(split.has_value(), c.valid);
    if (!split) continue;
    EXPECT_EQ(split->negative, c.negative);
    EXPECT_EQ(split->base, c.base);
    EXPECT_EQ(split->digits, c.digits);
  }
}

TEST(YamlIntegers, PortsRunFromZeroTo65535InEveryBase) {
  // An empty optional means refused. 0x10000 is 65536, one too many. The twenty nines exceed even
  // 64 bits and must not wrap into range, while the long row of zeros ending in 1 shows that
  // length alone is no ground for refusal.
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+65535", 65535},
      {"0xffff", 65535},
      {"0o177777", 65535},
      {"0010", 10},
      {"65536", {}},
      {"0x10000", {}},
      {"-1", {}},
      {"99999999999999999999", {}},
      {"000000000000000000001", 1},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(port_from_text(text), port);
  }
}

}  // namespace
}  // namespace pelorin::yaml
