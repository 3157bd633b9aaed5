/*
 * Checks the parts a usage record is made of, and then the record itself; nothing is sent. The
 * first tests run tables of inputs through the helpers for locale, error text, home directory,
 * timestamp and identifier. The UsageRecord tests call build_usage_record() on a fake shell with
 * its own data directory. What links one call to the next is telemetry.json: the first record may
 * write an identifier there and later ones read it back, so the order of file writes and calls
 * matters.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetry_state.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(UsageLocale, TakesTheFirstUsableVariableAndFallsBackToTheLanguageList) {
  struct Case {
    const char *lc_all, *lc_messages, *lang;
    bool chinese;  // what the language list says
    const char* expected;
  };
  // The variables are tried in the order LC_ALL, LC_MESSAGES, LANG. The part from the dot on is
  // cut and the underscore becomes a hyphen, so "pt_BR.ISO-8859-1" gives "pt-BR", while a modifier
  // such as "@latin" stays. "C" and "POSIX" are passed over, also after the cut, as with
  // "C.UTF-8".
  const Case cases[] = {
      {"zh_CN.UTF-8", "fr_FR", "de_DE", false, "zh-CN"},
      {nullptr, nullptr, "en_US", false, "en-US"},
      {"C", nullptr, "zh_TW.UTF-8", false, "zh-TW"},
      {"C.UTF-8", "POSIX", "pt_BR.ISO-8859-1", false, "pt-BR"},
      {"", ".UTF-8", "sr_RS@latin", false, "sr-RS@latin"},  // empty results are skipped
      {"c", nullptr, nullptr, false, "c"},                  // no case folding
      {"\xFF", nullptr, "ja_JP", false, "ja-JP"},           // invalid UTF-8 is skipped
      {"C", "POSIX", "C.UTF-8", true, "zh"},
      {nullptr, nullptr, nullptr, true, "zh"},
      {nullptr, nullptr, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv all("LC_ALL", c.lc_all), messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
    bool asked = false;
    const std::string locale = usage_locale([&] {
      asked = true;
      return c.chinese;
    });
    EXPECT_EQ(locale, c.expected) << (c.lc_all ? c.lc_all : "-") << " " << (c.lang ? c.lang : "-");
    // The language list may be asked just when no variable was usable, which is the case in the
    // last three rows, the ones expecting "zh" or an empty text.
    EXPECT_EQ(asked, std::string(c.expected) == "zh" || std::string(c.expected).empty());
  }
}

TEST(ReplaceWithTilde, ReplacesEveryOccurrenceLeftToRightWithoutOverlap) {
  struct Case {
    const char *text, *pattern, *expected;
  };
  // In "aaa" the match at the start becomes "~" and the search goes on behind it, leaving one "a".
  // An empty pattern would match at every position, so the text comes back unchanged.
  const Case cases[] = {
      {"/home/u/a and /home/u/b", "/home/u", "~/a and ~/b"}, {"aaa", "aa", "~a"}, {"aaaa", "aa", "~~"},
      {"nothing here", "/home/u", "nothing here"},           {"", "x", ""},       {"text", "", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_with_tilde(c.text, c.pattern), c.expected) << c.text;
}

// The last case shows why the order of the two steps matters: 9 + 1999 = 2008 characters shrink to
// exactly 2000 once the home is replaced. Cutting first would lose eight of the x's.
TEST(ScrubError, HidesTheHomeDirectoryAndKeepsTwoThousandCharacters) {
  EXPECT_EQ(scrub_error("cannot read /home/ann/x: also /home/ann/y", "/home/ann"), "cannot read ~/x: also ~/y");
  EXPECT_EQ(scrub_error("a / b", "/"), "a / b");  // a home shorter than two bytes is left alone
  EXPECT_EQ(scrub_error("at /h/x", std::nullopt), "at /h/x");
  // A home written with backslashes is also found when the text spells it with forward slashes;
  // what follows keeps its own separator.
  EXPECT_EQ(scrub_error("C:\\Users\\ann\\x and C:/Users/ann/y", "C:\\Users\\ann"), "~\\x and ~/y");

  EXPECT_EQ(scrub_error(std::string(2500, 'e'), std::nullopt), std::string(2000, 'e'));
  // Exactly at the limit, nothing is cut.
  EXPECT_EQ(scrub_error(std::string(2000, 'e'), std::nullopt), std::string(2000, 'e'));
  // Characters, not bytes: two-byte characters keep 2000 of them whole.
  std::string accents;
  for (int i = 0; i < 2500; ++i) accents += "\xC3\xA9";
  // The text is 5000 bytes long; 2000 characters of two bytes each make the 4000 bytes kept.
  EXPECT_EQ(scrub_error(accents, std::nullopt), accents.substr(0, 4000));
  // The home is replaced before the text is cut.
  EXPECT_EQ(scrub_error("/home/ann" + std::string(1999, 'x'), "/home/ann"), "~" + std::string(1999, 'x'));
}

// HOME is taken as it stands, without checking that the directory exists. With the variable unset,
// the answer is the directory in the account's passwd entry.
TEST(UserHome, ComesFromHomeElseFromTheAccount) {
  {
    ScopedEnv home("HOME", "/somewhere/else");
    EXPECT_EQ(user_home_text(), "/somewhere/else");
  }
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  ScopedEnv unset("HOME", nullptr);
  EXPECT_EQ(user_home_text(), std::string(entry->pw_dir));
}

TEST(UtcTimestamp, FormatsCivilDatesInTheProlepticGregorianCalendar) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
  };
  // Times before 1970 are clamped to the epoch. 2000 is a leap year because 400 divides it, but
  // 2100 is not: 86400 seconds after 28 February 2100 comes 1 March.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {1709251200, "2024-03-01T00:00:00Z"},
      {4107456000, "2100-02-28T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.seconds), c.expected) << c.seconds;
}

TEST(InstanceIdCheck, AcceptsOnlyTheLowerCaseEightFourFourFourTwelveForm) {
  struct Case {
    const char* id;
    bool ok;
  };
  // The fifth identifier keeps the total of 36 characters and just moves the first hyphen, so
  // checking the length is not enough. Others drop a hyphen, add one, or put "g" or "{" where a
  // hexadecimal digit belongs.
  const Case cases[] = {
      {"0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not checked
      {"0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D", false},
      {"0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5", false},
      {"0a1b2c3d4-e5f-4a7b-8c9d-0e1f2a3b4c5d", false},
      {"0a1b2c3d-4e5f-4a7b-8c9d0e1f2a3b4c5d", false},
      {"0a1b2c3d-4e5f-4a7b-8c9d-0e1f-2a3b4c5d", false},
      {"0a1b2c3g-4e5f-4a7b-8c9d-0e1f2a3b4c5d", false},
      {"{a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_instance_id(c.id), c.ok) << c.id;
}

// Builds records in a private data directory and Pelorin home.
class UsageRecord : public ::testing::Test {
 protected:
  UsageRecord() { shell.data_dir = dir / "data"; }

  fs::path state_file() const { return shell.data_dir / "telemetry.json"; }

  // When no record is built, the test is marked as failed and gets a null value, so an empty
  // optional is not dereferenced.
  json record(const TelemetryEvent& event) {
    auto r = build_usage_record(shell, event);
    if (!r) ADD_FAILURE() << "no record";
    return r.value_or(json());
  }

  TempDir dir;
  FakeShell shell;
  ScopedEnv telemetry{"PELORIN_TELEMETRY", nullptr};
  ScopedEnv url{"PELORIN_DESKTOP_TELEMETRY_URL", "http://127.0.0.1:9/"};
  ScopedEnv home{"PELORIN_HOME", (dir / "home").c_str()};
  ScopedEnv user_home{"HOME", "/home/tester"};
  // With the two stronger variables unset, LANG decides, and the default locale of these tests is
  // "de-AT".
  ScopedEnv lc_all{"LC_ALL", nullptr}, lc_messages{"LC_MESSAGES", nullptr}, lang{"LANG", "de_AT.UTF-8"};
};

TEST_F(UsageRecord, SwitchedOffGivesNothingAndLeavesTheFileAlone) {
  {
    ScopedEnv off("PELORIN_TELEMETRY", "off");
    EXPECT_EQ(build_usage_record(shell, {.operation = "start", .outcome = "ok"}), std::nullopt);
    EXPECT_FALSE(fs::exists(state_file()));
  }
  // Here the variable is unset again and the stored flag alone switches telemetry off. The
  // identifier is malformed on purpose: it would be renewed and saved if the flag were not
  // respected first, so the unchanged file proves the order.
  const std::string stored = R"({"instance_id": "NOT-AN-ID", "disabled": true})";
  write_file(state_file(), stored);
  EXPECT_EQ(build_usage_record(shell, {.operation = "start", .outcome = "ok"}), std::nullopt);
  EXPECT_EQ(read_file(state_file()), stored);
}

TEST_F(UsageRecord, CarriesTheEventAndTheFixedMembers) {
  TelemetryEvent event{
      .operation = "start", .outcome = "error", .duration_ms = 1234, .error = "port busy in /home/tester/.pelorin"};
  const json r = record(event);
  EXPECT_EQ(r["event_type"], "desktop_event");
  EXPECT_EQ(r["schema"], 1);
  EXPECT_EQ(r["version"], "0.1.0-beta.2");
  EXPECT_EQ(r["operation"], "start");
  EXPECT_EQ(r["outcome"], "error");
  EXPECT_EQ(r["duration_ms"], 1234);
  EXPECT_EQ(r["error"], "port busy in ~/.pelorin");
  // The event's identifier is drawn separately from the stored one, though both have the same
  // form.
  EXPECT_NE(r["event_id"], r["instance_id"]);
  EXPECT_TRUE(is_well_formed_instance_id(r["event_id"].get<std::string>()));

  EXPECT_EQ(record({.operation = "stop", .outcome = "ok"})["error"], "");
}

TEST_F(UsageRecord, BaseFeaturesYieldToTheEventsOwn) {
  TelemetryEvent event{.operation = "configure", .outcome = "ok"};
  // "locale" is also a base feature, so this value has to win over the "de-AT" taken from LANG.
  event.insert_feature("source", "settings").insert_feature_str("locale", std::string("xx"));
  event.features["changed_keys"] = json::array({"port"});
  event.features["env_count"] = 2;
  const json features = record(event)["features"];

  std::vector<std::string> keys;
  // The json type iterates in sorted key order, so the expected list is alphabetical, not in order
  // of insertion.
  for (const auto& [key, value] : features.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "changed_keys", "core_version", "env_count", "locale", "os",
                                            "plctl_version", "source"}));
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  EXPECT_EQ(features["os"], "linux");
  EXPECT_EQ(features["arch"], machine.machine);
  EXPECT_EQ(features["locale"], "xx");
  EXPECT_EQ(features["source"], "settings");
  EXPECT_EQ(features["changed_keys"], json::array({"port"}));
  EXPECT_EQ(features["env_count"], 2);
  EXPECT_EQ(features["core_version"], "");  // nothing installed
  // The version cell is shared by the whole process, so the test compares with whatever it holds
  // at the moment.
  EXPECT_EQ(features["plctl_version"], plctl_version().get().value_or(""));

  // Without a value from the event, the base locale shows through.
  EXPECT_EQ(record({.operation = "stop", .outcome = "ok"})["features"]["locale"], "de-AT");
}

TEST_F(UsageRecord, CoreVersionComesFromTheDeploymentRecordEvenWhileInstallIsPending) {
  const fs::path instance = dir / "home/instances/desktop";
  write_file(instance / ".plctl-managed", "");
  write_file(instance / "deployment.yaml", "port: 5300\nendpoint: http://127.0.0.1:5300\ncore_version: 2.5.1\n");
  // The status snapshot treats an instance with this marker as not installed; the usage record
  // reads the version all the same.
  write_file(dir / "home/instances/desktop.install-pending", "");
  EXPECT_EQ(record({.operation = "start", .outcome = "ok"})["features"]["core_version"], "2.5.1");
}

TEST_F(UsageRecord, FirstEventStoresAFreshIdentifierThatLaterEventsReuse) {
  const json first = record({.operation = "start", .outcome = "ok"});
  const std::string id = first["instance_id"];
  EXPECT_TRUE(is_well_formed_instance_id(id)) << id;
  // The groups are 8, 4, 4, 4 and 12 characters long, so index 8+1+4+1 = 14 opens the third group,
  // which holds the version of a random UUID. Index 19 opens the fourth, where the variant allows
  // just 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_EQ(load_telemetry_state(shell), (TelemetryState{id, false}));
  // Pins the file's exact bytes: two-space indent, the identifier first, and no line break at the
  // end.
  EXPECT_EQ(read_file(state_file()), "{\n  \"instance_id\": \"" + id + "\",\n  \"disabled\": false\n}");

  const json second = record({.operation = "stop", .outcome = "ok"});
  EXPECT_EQ(second["instance_id"], id);
  EXPECT_NE(second["event_id"], first["event_id"]);
}

TEST_F(UsageRecord, MalformedStoredIdentifiersAreRenewedAndSaved) {
  const char* bad[] = {
      "0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D",  // upper case
      "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5",   // a part too short
      "not an identifier",
      "",
  };
  for (const char* stored : bad) {
    // The file has no "disabled" member, which is read as false, so telemetry stays on and the
    // identifier is replaced.
    write_file(state_file(), json{{"instance_id", stored}}.dump());
    const std::string sent = record({.operation = "start", .outcome = "ok"})["instance_id"];
    EXPECT_TRUE(is_well_formed_instance_id(sent)) << stored;
    EXPECT_NE(sent, stored);
    EXPECT_EQ(load_telemetry_state(shell), (TelemetryState{sent, false})) << stored;
  }

  const std::string good = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
  // A state written as an array, with the identifier as its first element, is accepted too. As the
  // identifier is well formed there is nothing to renew, and the file keeps its form.
  const std::string stored = R"(["0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d"])";
  write_file(state_file(), stored);
  EXPECT_EQ(record({.operation = "start", .outcome = "ok"})["instance_id"], good);
  EXPECT_EQ(read_file(state_file()), stored);  // not rewritten
}

TEST_F(UsageRecord, WithoutADataDirectoryEveryRecordGetsAFreshIdentifier) {
  // This shell is given no data directory, so an identifier cannot be stored and the second record
  // cannot find the first one's. A record is still built both times.
  FakeShell nowhere;
  const auto a = build_usage_record(nowhere, {.operation = "start", .outcome = "ok"});
  const auto b = build_usage_record(nowhere, {.operation = "start", .outcome = "ok"});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_well_formed_instance_id((*a)["instance_id"].get<std::string>()));
  EXPECT_NE((*a)["instance_id"], (*b)["instance_id"]);
}

}  // namespace
}  // namespace pelorin::test
