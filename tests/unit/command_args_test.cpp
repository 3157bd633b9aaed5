/*
 * Checks how a command's arguments are taken out of its payload, and the exact error text when
 * that fails. The helpers turn every kind of taker into one plain string, so a table of payloads
 * can cover them all with a single comparison. Separate tests cover a payload of raw bytes, which
 * has no keys to look up, and lists whose items are records. The full wording is compared, so any
 * change to a message shows up here.
 */
#include "app/command_args.h"

#include <gtest/gtest.h>

#include <functional>

namespace pelorin::test {
namespace {

using nlohmann::json;

// Wraps the text as a JSON payload without checking it, so a case can pass an array or a bare
// string as easily as an object.
CommandArgs json_args(const std::string& command, const std::string& payload) {
  return CommandArgs(command, Invocation::Json{payload});
}

// Turns any taker's result into "ok:<value>" or "err:<text>".
template <class T>
std::string outcome(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  // The show function is called just for a good result. The prefix keeps a value apart from an
  // error even if their texts were equal.
  return r ? "ok:" + show(*r) : "err:" + r.error();
}

// Maps the kind named in a table row to the matching taker and renders its result. An unknown kind
// gives a text without the ok or err prefix, so a misspelt row fails its comparison instead of
// passing unnoticed.
std::string take(const CommandArgs& a, const std::string& kind, const std::string& key) {
  if (kind == "required text") return outcome<std::string>(a.required_text(key), [](auto& v) { return v; });
  // An absent value gets a marker of its own, so it can't be confused with an empty string that
  // was really sent.
  if (kind == "optional text")
    return outcome<std::optional<std::string>>(a.optional_text(key),
                                               [](auto& v) { return v ? *v : std::string("<absent>"); });
  // 200 is the fallback handed to the taker. Rows that expect "ok:200" therefore show that it was
  // used, while the row with 0 shows that a zero which was sent is not replaced by it.
  if (kind == "optional uint")
    return outcome<std::uint64_t>(a.optional_uint(key, 200), [](auto& v) { return std::to_string(v); });
  if (kind == "required bool") return outcome<bool>(a.required_bool(key), [](auto& v) { return v ? "true" : "false"; });
  if (kind == "optional bool")
    return outcome<std::optional<bool>>(a.optional_bool(key),
                                        [](auto& v) { return v ? (*v ? "true" : "false") : "<absent>"; });
  if (kind == "required map")
    return outcome<std::map<std::string, std::string>>(a.required_text_map(key), [](auto& v) {
      // std::map iterates in key order, so the text doesn't depend on the payload's order: quit
      // and start give "quit=Q;start=S;", and an empty map gives an empty text.
      std::string s;
      for (auto& [k, t] : v) s += k + "=" + t + ";";
      return s;
    });
  // Items are read as strings, and an item's error becomes the error of the whole list. For
  // ["a",2] the result is the complaint about integer `2`, not a list of one.
  if (kind == "required list")
    return outcome<std::vector<std::string>>(
        a.required_list<std::string>(key, [](const JsonNode& item) { return read_string(item); }),
        [](auto& v) { return std::to_string(v.size()) + " items"; });
  return "unknown kind";
}

// Runs each row through the taker for its kind. The command and key in a row matter as well,
// because both are repeated in the error text.
TEST(CommandArgs, EveryKindAgainstMissingNullMismatchAndGoodValues) {
  struct Case {
    const char* command;
    const char* kind;
    const char* key;
    const char* payload;
    const char* expected;
  };
  // A missing key and a null differ for required kinds: the first is reported as missing, the
  // second as a wrong type. Optional kinds treat both as absent. A payload that is not an object,
  // such as an array or a bare string, counts as one without the key. For unsigned integers the
  // rows pin both ends, 0 and 18446744073709551615 (the largest 64-bit value), and refuse 10.0
  // although it is a whole number.
  const Case cases[] = {
      // required text
      {"open_link", "required text", "url", R"({"url":"https://x.example"})", "ok:https://x.example"},
      {"open_link", "required text", "url", R"({})",
       "err:invalid args `url` for command `open_link`: command open_link missing required key url"},
      {"open_link", "required text", "url", R"({"url":null})",
       "err:invalid args `url` for command `open_link`: invalid type: null, expected a string"},
      {"open_link", "required text", "url", R"({"url":5})",
       "err:invalid args `url` for command `open_link`: invalid type: integer `5`, expected a string"},
      {"open_link", "required text", "url", R"({"url":["a"]})",
       "err:invalid args `url` for command `open_link`: invalid type: sequence, expected a string"},
      {"open_link", "required text", "url", R"({"url":"u","other":1,"more":null})", "ok:u"},
      {"open_link", "required text", "url", R"(["https://x.example"])",
       "err:invalid args `url` for command `open_link`: command open_link missing required key url"},
      {"open_link", "required text", "url", R"("https://x.example")",
       "err:invalid args `url` for command `open_link`: command open_link missing required key url"},
      // optional text
      {"open_cloud", "optional text", "source", R"({})", "ok:<absent>"},
      {"open_cloud", "optional text", "source", R"({"source":null})", "ok:<absent>"},
      {"open_cloud", "optional text", "source", R"({"source":"tray"})", "ok:tray"},
      {"migrate", "optional text", "driver", R"({"driver":3})",
       "err:invalid args `driver` for command `migrate`: invalid type: integer `3`, expected a string"},
      {"migrate", "optional text", "driver", R"({"driver":true})",
       "err:invalid args `driver` for command `migrate`: invalid type: boolean `true`, expected a string"},
      // optional unsigned integer
      {"log_tail", "optional uint", "lines", R"({})", "ok:200"},
      {"log_tail", "optional uint", "lines", R"({"lines":null})", "ok:200"},
      {"log_tail", "optional uint", "lines", R"({"lines":0})", "ok:0"},
      {"log_tail", "optional uint", "lines", R"({"lines":18446744073709551615})", "ok:18446744073709551615"},
      {"log_tail", "optional uint", "lines", R"({"lines":-1})",
       "err:invalid args `lines` for command `log_tail`: invalid value: integer `-1`, expected an unsigned "
       "integer"},
      {"log_tail", "optional uint", "lines", R"({"lines":1.5})",
       "err:invalid args `lines` for command `log_tail`: invalid type: floating point `1.5`, expected an "
       "unsigned integer"},
      {"log_tail", "optional uint", "lines", R"({"lines":10.0})",
       "err:invalid args `lines` for command `log_tail`: invalid type: floating point `10.0`, expected an "
       "unsigned integer"},
      {"log_tail", "optional uint", "lines", R"({"lines":"10"})",
       "err:invalid args `lines` for command `log_tail`: invalid type: string \"10\", expected an unsigned "
       "integer"},
      // required boolean
      {"set_telemetry", "required bool", "enabled", R"({"enabled":false})", "ok:false"},
      {"set_telemetry", "required bool", "enabled", R"({})",
       "err:invalid args `enabled` for command `set_telemetry`: command set_telemetry missing required key "
       "enabled"},
      {"set_telemetry", "required bool", "enabled", R"({"enabled":null})",
       "err:invalid args `enabled` for command `set_telemetry`: invalid type: null, expected a boolean"},
      {"set_telemetry", "required bool", "enabled", R"({"enabled":"true"})",
       "err:invalid args `enabled` for command `set_telemetry`: invalid type: string \"true\", expected a "
       "boolean"},
      {"set_telemetry", "required bool", "enabled", R"({"enabled":1})",
       "err:invalid args `enabled` for command `set_telemetry`: invalid type: integer `1`, expected a boolean"},
      // optional boolean
      {"save_settings", "optional bool", "passSystemProxy", R"({})", "ok:<absent>"},
      {"save_settings", "optional bool", "passSystemProxy", R"({"passSystemProxy":null})", "ok:<absent>"},
      {"save_settings", "optional bool", "passSystemProxy", R"({"passSystemProxy":true})", "ok:true"},
      {"save_settings", "optional bool", "passSystemProxy", R"({"passSystemProxy":{}})",
       "err:invalid args `passSystemProxy` for command `save_settings`: invalid type: map, expected a boolean"},
      // required map of text to text
      {"set_ui_prefs", "required map", "trayLabels", R"({"trayLabels":{}})", "ok:"},
      {"set_ui_prefs", "required map", "trayLabels", R"({"trayLabels":{"quit":"Q","start":"S"}})",
       "ok:quit=Q;start=S;"},
      {"set_ui_prefs", "required map", "trayLabels", R"({})",
       "err:invalid args `trayLabels` for command `set_ui_prefs`: command set_ui_prefs missing required key "
       "trayLabels"},
      {"set_ui_prefs", "required map", "trayLabels", R"({"trayLabels":null})",
       "err:invalid args `trayLabels` for command `set_ui_prefs`: invalid type: null, expected a map"},
      {"set_ui_prefs", "required map", "trayLabels", R"({"trayLabels":{"quit":1}})",
       "err:invalid args `trayLabels` for command `set_ui_prefs`: invalid type: integer `1`, expected a "
       "string"},
      // required list
      {"save_settings", "required list", "env", R"({"env":[]})", "ok:0 items"},
      {"save_settings", "required list", "env", R"({"env":["a","b"]})", "ok:2 items"},
      {"save_settings", "required list", "env", R"({})",
       "err:invalid args `env` for command `save_settings`: command save_settings missing required key env"},
      {"save_settings", "required list", "env", R"({"env":null})",
       "err:invalid args `env` for command `save_settings`: invalid type: null, expected a sequence"},
      {"save_settings", "required list", "env", R"({"env":{"a":"b"}})",
       "err:invalid args `env` for command `save_settings`: invalid type: map, expected a sequence"},
      {"save_settings", "required list", "env", R"({"env":["a",2]})",
       "err:invalid args `env` for command `save_settings`: invalid type: integer `2`, expected a string"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(take(json_args(c.command, c.payload), c.kind, c.key), c.expected)
        << c.command << " " << c.kind << " " << c.payload;
}

// An optional argument must not read a bytes payload as an absent key. If it did, the caller would
// get the default and never learn that the payload had the wrong form.
TEST(CommandArgs, ABytesPayloadFailsEveryKeyedArgumentOptionalOnesToo) {
  const CommandArgs a("open_folder", Invocation::Bytes{"\x01\x02"});
  const std::string reason = "command open_folder expected a value for key kind but the IPC call used a bytes payload";
  for (const char* kind : {"required text", "optional text", "optional uint", "required bool", "optional bool",
                           "required map", "required list"})
    EXPECT_EQ(take(a, kind, "kind"), "err:invalid args `kind` for command `open_folder`: " + reason) << kind;
}

TEST(CommandArgs, ListItemsAreReadAsRecordsThatRefuseRepeatedKeys) {
  // The names are listed in the order in which read_record returns the fields, so index 0 below is
  // `key` and index 1 is `value`.
  const RecordForm form{"struct EnvVar", {"key", "value"}, 2, 2};
  // Returns the first field as JSON text, which is why the expected strings carry their own
  // quotes: the field A comes back as "\"A\"". An error from read_record is passed on unchanged,
  // so the list's error can be checked word for word.
  auto item = [&](const JsonNode& node) -> Result<std::string> {
    auto fields = read_record(node, form);
    if (!fields) return fail(fields.error());
    return (*fields)[0] ? (*fields)[0]->json().dump() : "-";
  };
  // The first item is an object and the second an array whose fields go by position. Both must
  // give the same kind of record, so ["B","2"] yields B as its key.
  const auto good = json_args("save_settings", R"({"env":[{"key":"A","value":"1"},["B","2"]]})")
                        .required_list<std::string>("env", item);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, (std::vector<std::string>{"\"A\"", "\"B\""}));

  // A reader that kept just one of the two `key` entries would return a good record here. The
  // expected error shows that the repetition survives parsing and is refused.
  const auto repeated = json_args("save_settings", R"({"env":[{"key":"A","key":"B","value":"1"}]})")
                            .required_list<std::string>("env", item);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "invalid args `env` for command `save_settings`: duplicate field `key`");
}

}  // namespace
}  // namespace pelorin::test
