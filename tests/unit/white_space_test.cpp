#include <gtest/gtest.h>

#include "common/text.h"

namespace pelorin {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text, start, end, both;
  };
  const Case cases[] = {
      {" \t\r\n\v\fx y\t ", "x y\t ", " \t\r\n\v\fx y", "x y"},
      // no-break space, next line, ideographic space, line separator
      {"\xC2\xA0\xC2\x85x\xE3\x80\x80\xE2\x80\xA8", "x\xE3\x80\x80\xE2\x80\xA8", "\xC2\xA0\xC2\x85x", "x"},
      // zero-width space and byte order mark are not white space
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // trimming stops at bytes that are not valid UTF-8
      {"\x80 x \xA0", "\x80 x \xA0", "\x80 x \xA0", "\x80 x \xA0"},
      {" \xC2", "\xC2", " \xC2", "\xC2"},
      {"   ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_white_space_end(c.text), c.end) << c.text;
    EXPECT_EQ(trim_white_space(c.text), c.both) << c.text;
  }
}

TEST(WhiteSpace, LossyDecodingKeepsTextAroundBadBytes) {
  EXPECT_EQ(lossy_utf8("plain ascii"), "plain ascii");
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b\xE3\x80"
                       "c\xE3\x80\x80"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xE3\x80\x80");
}

}  // namespace
}  // namespace pelorin
