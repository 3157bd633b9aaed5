/*
 * Covers strict JSON parsing and the record readers that work on its result. JsonDocument::parse
 * takes or refuses a text as a whole; root, member and element then lead to nodes that give a
 * value and also tell whether a key was repeated in the source. read_record, read_list and the
 * scalar readers take such nodes and return either values or an error, whose exact wording is part
 * of what is checked.
 */
#include "common/json_record.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using nlohmann::json;

// The two numbers bound the length of the array form only. The object form may leave out both
// fields, so {} is accepted while [] is refused.
const RecordForm kPair{"pair", {"a", "b"}, 1, 2};

TEST(JsonDocument, AcceptsOnlyWhiteSpaceAroundOneDocument) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {" \t\r\n{\"a\":1}\n\r\t ", true},
      {"[1,2]", true},
      {"\"text\"", true},
      {"", false},
      {"   ", false},
      {"{\"a\":1} x", false},
      {"log line\n{\"a\":1}", false},
      {"{\"a\":1}{\"a\":2}", false},
      {"\xEF\xBB\xBF{\"a\":1}", false},  // a byte order mark is not white space
      {"\f{\"a\":1}", false},            // form feed is not JSON white space
      {"{\"a\":\"\xff\"}", false},       // invalid UTF-8 inside a string
      {"{\"a\":\"\\ud800\"}", false},    // lone surrogate
      {"{\"a\":1e400}", false},          // beyond a double
      {"{\"a\":1,}", false},
      {"// c\n{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonDocument::parse(c.text).has_value(), c.readable) << c.text;
  }
}

TEST(JsonDocument, RefusesRunawayNestingButKeepsReasonableDepth) {
  // One level beyond the limit, with every bracket closed, so depth is the only reason to refuse
  // the first text.
  const std::size_t deep = JsonDocument::kMaxDepth + 1;
  EXPECT_FALSE(JsonDocument::parse(std::string(deep, '[') + std::string(deep, ']')));
  // A parser that recurses once per level could run out of stack on a million open brackets, so
  // nesting has to be limited while parsing and not afterwards.
  EXPECT_FALSE(JsonDocument::parse(std::string(1000000, '[')));
  EXPECT_TRUE(JsonDocument::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonDocument, KeepsTheLastOfRepeatedKeysAndRemembersWhereTheyRepeat) {
  // The key x repeats at the root, k only in the second list element, and q inside an object whose
  // own key holds "/" and "~". q has the same value both times, which still counts as a repeat.
  auto doc = JsonDocument::parse(R"({"x":1,"x":2,"list":[{"k":1},{"k":2,"k":3}],"a/b~c":{"q":1,"q":1}})");
  ASSERT_TRUE(doc) << doc.error();
  const JsonNode root = doc->root();
  EXPECT_EQ(root.json()["x"], 2);
  // The parsed value holds only the last x, so the repeat has to be remembered during parsing; it
  // cannot be found from the value later.
  EXPECT_TRUE(root.repeats("x"));
  EXPECT_FALSE(root.repeats("list"));

  const JsonNode list = root.member("list");
  EXPECT_FALSE(list.element(0).repeats("k"));
  EXPECT_TRUE(list.element(1).repeats("k"));
  EXPECT_EQ(list.element(1).json()["k"], 3);

  // Keys holding the pointer syntax's own characters are told apart.
  EXPECT_TRUE(root.member("a/b~c").repeats("q"));
}

TEST(JsonDocument, RepeatsAreTrackedPerObjectNotPerKeyName) {
  // The same key in sibling objects, and nested objects inside arrays that
  // grow after them, are not repeats.
  auto doc = JsonDocument::parse(R"([{"k":1},{"k":2},[{"k":[{"k":1}]},{"k":1}],{"k":1,"k":1}])");
  ASSERT_TRUE(doc);
  const JsonNode root = doc->root();
  EXPECT_FALSE(root.element(0).repeats("k"));
  EXPECT_FALSE(root.element(1).repeats("k"));
  EXPECT_FALSE(root.element(2).element(0).repeats("k"));
  // Follows k inside k: the outer object's k holds an array, and the object in that array has a k
  // of its own. Neither object repeats it.
  EXPECT_FALSE(root.element(2).element(0).member("k").element(0).repeats("k"));
  EXPECT_FALSE(root.element(2).element(1).repeats("k"));
  EXPECT_TRUE(root.element(3).repeats("k"));
  // Only the last object loses an entry, as it alone named k twice.
  EXPECT_EQ(root.json(), json::parse(R"([{"k":1},{"k":2},[{"k":[{"k":1}]},{"k":1}],{"k":1}])"));
}

TEST(JsonDocument, TakeMovesAValueOut) {
  auto doc = JsonDocument::parse(R"({"data":{"big":[1,2,3]}})");
  ASSERT_TRUE(doc);
  json data = doc->take(doc->root().member("data"));
  EXPECT_EQ(data, json::parse(R"({"big":[1,2,3]})"));
  // Taking moves the value and leaves null in its place, so whatever is still needed from that
  // part must be read beforehand.
  EXPECT_TRUE(doc->root().json()["data"].is_null());
}

TEST(ReadRecord, ObjectAndArrayForms) {
  struct Case {
    std::string text;
    // The optional keeps an absent field apart from a null one: {} gives an empty a, while
    // {"a":null} gives a JSON null.
    std::optional<json> a, b;  // expected fields; both empty and error set means a failure
    std::string error;
  };
  // In the array form position decides, so [1] fills a and leaves b empty. A repeated known field
  // is an error even when both values agree, but repeats of keys outside the form are ignored.
  const Case cases[] = {
      {R"({"b":2,"a":1})", 1, 2, ""},
      {R"({"a":1,"other":3,"other":4})", 1, std::nullopt, ""},  // other keys ignored, whatever they hold
      {R"({})", std::nullopt, std::nullopt, ""},
      {R"({"a":null})", json(nullptr), std::nullopt, ""},
      {R"([1])", 1, std::nullopt, ""},
      {R"([1,2])", 1, 2, ""},
      {R"({"a":1,"a":1})", std::nullopt, std::nullopt, "duplicate field `a`"},
      {R"([])", std::nullopt, std::nullopt, "invalid length 0, expected pair with 1 to 2 elements"},
      {R"([1,2,3])", std::nullopt, std::nullopt, "invalid length 3, expected pair with 1 to 2 elements"},
      {R"("ab")", std::nullopt, std::nullopt, R"(invalid type: string "ab", expected pair)"},
      {R"(7)", std::nullopt, std::nullopt, "invalid type: integer `7`, expected pair"},
      {R"(null)", std::nullopt, std::nullopt, "invalid type: null, expected pair"},
  };
  for (const auto& c : cases) {
    auto doc = JsonDocument::parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto fields = read_record(doc->root(), kPair);
    if (!c.error.empty()) {
      ASSERT_FALSE(fields) << c.text;
      EXPECT_EQ(fields.error(), c.error);
      continue;
    }
    ASSERT_TRUE(fields) << c.text << ": " << fields.error();
    // There is one slot for each field of kPair, in its order and even when the field is absent,
    // so {"b":2,"a":1} still gives a first.
    ASSERT_EQ(fields->size(), 2u);
    const auto value = [](const std::optional<JsonNode>& f) {
      return f ? std::optional<json>(f->json()) : std::nullopt;
    };
    EXPECT_EQ(value((*fields)[0]), c.a) << c.text;
    EXPECT_EQ(value((*fields)[1]), c.b) << c.text;
  }
}

TEST(ReadRecord, ScalarReadersNameWhatTheyFound) {
  // One element of each JSON kind, with 1.5 and -3 apart because the messages distinguish floating
  // point from integer. Scalars are quoted in the error, while sequences and maps are only named.
  auto doc = JsonDocument::parse(R"([null, true, 1.5, -3, "s", [], {}])");
  ASSERT_TRUE(doc);
  const JsonNode root = doc->root();
  EXPECT_EQ(read_string(root.element(0)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_string(root.element(1)).error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_bool(root.element(2)).error(), "invalid type: floating point `1.5`, expected a boolean");
  EXPECT_EQ(read_bool(root.element(3)).error(), "invalid type: integer `-3`, expected a boolean");
  EXPECT_EQ(read_bool(root.element(4)).error(), R"(invalid type: string "s", expected a boolean)");
  EXPECT_EQ(read_string(root.element(5)).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(read_string(root.element(6)).error(), "invalid type: map, expected a string");
  EXPECT_EQ(read_string(root.element(4)).value(), "s");
  EXPECT_EQ(read_bool(root.element(1)).value(), true);
}

TEST(ReadRecord, ListStopsAtTheFirstBadElement) {
  auto doc = JsonDocument::parse(R"({"ok":["a","b"],"bad":["a",1],"none":null})");
  ASSERT_TRUE(doc);
  const JsonNode root = doc->root();
  EXPECT_EQ(read_list<std::string>(root.member("ok"), read_string), (std::vector<std::string>{"a", "b"}));
  // One bad element fails the whole list: the "a" before it is not returned, and the error is the
  // element reader's own. The null below is refused too, not read as an empty list.
  EXPECT_EQ(read_list<std::string>(root.member("bad"), read_string).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_list<std::string>(root.member("none"), read_string).error(),
            "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace pelorin
