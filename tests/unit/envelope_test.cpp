/*
 * Pins down how parse_envelope turns the tool's output, exit code and last lines into either JSON
 * data or an error text. A readable envelope settles the result by itself, and otherwise the exit
 * code does. The table covers that choice, and a second test covers the cutting of long messages.
 * The last test covers the failed step, which parse_envelope leaves behind for take_failed_step to
 * collect, so there the order of calls matters.
 */
#include "plctl/envelope.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using nlohmann::json;

struct EnvelopeCase {
  std::string output;
  // No value stands for an unknown exit code, which the message shows as "?"; -1 is an ordinary
  // code and is printed as such.
  std::optional<std::int32_t> code;
  // Shows up only in errors built from the exit code, joined by newlines. The "port busy" row
  // passes a tail too, yet expects the envelope's message alone.
  std::vector<std::string> tail;
  // Exactly one of these.
  std::optional<json> data;
  // Decides which branch the loop takes. A row that leaves it empty must set data, which is then
  // dereferenced unchecked.
  std::optional<std::string> error;
};

TEST(ParseEnvelope, TableOfResults) {
  const std::vector<std::string> tail{"step one", "step two"};
  // In the data column {} means no value, while json(nullptr) is a JSON null that success must
  // return. Braces also matter: json{1} is the array [1], json(5) the number 5. The row [true]
  // succeeds only through its exit code 0; [true,null], just as unreadable, fails with code 9.
  const EnvelopeCase cases[] = {
      // readable, ok true: the data, whatever the exit code; error ignored
      {R"({"ok":true,"data":{"version":"1.2"}})", 3, tail, json{{"version", "1.2"}}, {}},
      {R"({"ok":true})", 0, {}, json(nullptr), {}},
      {R"({"data":[1],"error":{"message":"ignored"},"ok":true})", 0, {}, json{1}, {}},
      {" \n\t{\"ok\":true,\"data\":5}\r\n ", 0, {}, json(5), {}},
      // readable, ok false
      {R"({"ok":false,"error":{"message":"port busy","code":7}})", 0, tail, {}, "port busy"},
      {R"({"ok":false})", 0, {}, {}, "plctl reported a failure"},
      {R"({"ok":false,"error":null})", 1, {}, {}, "plctl reported a failure"},
      {R"({"ok":false,"error":["in an array"]})", 1, {}, {}, "in an array"},
      // the array form: exactly three elements
      {R"([true,{"a":1},null])", 0, {}, json{{"a", 1}}, {}},
      {R"([false,null,{"message":"m"}])", 0, {}, {}, "m"},
      {R"([true])", 0, {}, json(nullptr), {}},
      {R"([true,null])", 9, tail, {}, "plctl exited with code 9: step one\nstep two"},
      {R"([true,null,null,null])", 9, {}, {}, "plctl exited with code 9: "},
      // unreadable: the exit code decides
      {"log line\n{\"ok\":true}", 0, tail, json(nullptr), {}},
      {"log line\n{\"ok\":true}", 2, tail, {}, "plctl exited with code 2: step one\nstep two"},
      {"", std::nullopt, tail, {}, "plctl exited with code ?: step one\nstep two"},
      {"", -1, {}, {}, "plctl exited with code -1: "},
      {R"({"ok":"true"})", 1, {}, {}, "plctl exited with code 1: "},
      {R"({"data":1})", 1, {}, {}, "plctl exited with code 1: "},
      {R"({"ok":true,"ok":true})", 1, {}, {}, "plctl exited with code 1: "},
      {R"({"ok":false,"error":"text"})", 1, {}, {}, "plctl exited with code 1: "},
      {R"({"ok":false,"error":42})", 1, {}, {}, "plctl exited with code 1: "},
      {R"({"ok":false,"error":{}})", 1, {}, {}, "plctl exited with code 1: "},
      {R"({"ok":false,"error":{"message":"a","message":"b"}})", 1, {}, {}, "plctl exited with code 1: "},
      {R"({"ok":false,"error":[]})", 1, {}, {}, "plctl exited with code 1: "},
      {R"({"ok":false,"error":{"message":5}})", 1, {}, {}, "plctl exited with code 1: "},
      {"\"just text\"", 1, {}, {}, "plctl exited with code 1: "},
      {"\xEF\xBB\xBF{\"ok\":true}", 1, {}, {}, "plctl exited with code 1: "},
  };
  for (const auto& c : cases) {
    auto r = parse_envelope(c.output, c.code, c.tail);
    if (c.error) {
      // Has to be an ASSERT, since error() may be read only from a failed result; a mismatch ends
      // the whole table.
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error(), *c.error) << c.output;
    } else {
      ASSERT_TRUE(r) << c.output << " -> " << r.error();
      EXPECT_EQ(*r, *c.data) << c.output;
    }
  }
}

TEST(ParseEnvelope, ALongErrorMessageIsCutLikeAProgressLine) {
  const std::string mark(kCutMark);
  const std::string at_bound(kMaxLineBytes, 'm');
  const struct {
    const char* name;
    std::string message;
    // The mark is added on top of the bound, so a cut message is longer than kMaxLineBytes. With
    // blanks at the cut, two of the three fit within the bound but are dropped before the mark.
    std::string expected;
  } cases[] = {
      {"at the bound", at_bound, at_bound},
      {"one byte over", at_bound + "n", at_bound + mark},
      {"10 MB", std::string(10'000'000, 'm'), at_bound + mark},
      {"blanks at the cut", std::string(kMaxLineBytes - 2, 'm') + "   tail",
       std::string(kMaxLineBytes - 2, 'm') + mark},
      // Never part of a character: the euro sign would straddle the bound.
      {"a character across the bound", std::string(kMaxLineBytes - 1, 'm') + "\u20ac and more",
       std::string(kMaxLineBytes - 1, 'm') + mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = json{{"ok", false}, {"error", {{"message", c.message}}}}.dump();
    // An unreadable document would give "plctl exited with code 1: " instead, so a match also
    // shows that the envelope was read.
    EXPECT_EQ(parse_envelope(output, 1, {}), fail(c.expected));
  }
}

TEST(ParseEnvelope, FailedStepIsKeptOnlyForAStringStepOfAFailure) {
  (void)take_failed_step();

  EXPECT_EQ(parse_envelope(R"({"ok":false,"error":null,"data":{"step":"download"}})", 1, {}).error(),
            "plctl reported a failure");
  EXPECT_EQ(take_failed_step(), "download");
  EXPECT_EQ(take_failed_step(), std::nullopt);  // taking empties it

  // A later failure replaces an earlier step; one without a string step leaves it.
  (void)parse_envelope(R"({"ok":false,"data":{"step":"first"}})", 1, {});
  (void)parse_envelope(R"({"ok":false,"data":{"step":"second"}})", 1, {});
  (void)parse_envelope(R"({"ok":false,"data":{"step":3}})", 1, {});
  (void)parse_envelope(R"({"ok":false,"data":["step"]})", 1, {});
  // A success never touches it, even with a step in its data.
  (void)parse_envelope(R"({"ok":true,"data":{"step":"ignored"}})", 0, {});
  // Nor does an unreadable document.
  (void)parse_envelope(R"({"ok":false,"data":{"step":"bad"}} trailing)", 1, {});
  // Had one of the calls since cleared the step, this would be empty; had one replaced it,
  // "ignored" or "bad" would appear.
  EXPECT_EQ(take_failed_step(), "second");
}

}  // namespace
}  // namespace pelorin
