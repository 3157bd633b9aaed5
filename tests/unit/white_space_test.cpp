#include <gtest/gtest.h>

#include <string>
#include <utility>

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

// One U+FFFD for each longest piece that could still have begun a valid
// sequence, so the bytes after a bad one are read as what they are.
TEST(WhiteSpace, LossyDecodingReplacesEachBrokenPieceOnce) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9", "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9"},
      {"\xC0\xAF", R + R},                           // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},                   // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                   // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},           // past U+10FFFF
      {std::string("\xF1\x80\x80") + "A", R + "A"},  // cut short before a valid byte
      {"\xE1\x80", R},                               // cut short by the end
      {"\x80\xBF", R + R},                           // lone continuation bytes
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},   // five-byte forms do not exist
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(lossy_utf8(bytes), text) << bytes;
}

}  // namespace
}  // namespace pelorin
