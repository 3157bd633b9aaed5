/*
 * Checks how the telemetry identifier and on/off choice are read from and written to
 * telemetry.json, and how that file, the PELORIN_TELEMETRY variable and a choice made during the
 * run combine into one answer. The TelemetryStateFile tests cover the text form, then load and
 * save through a FakeShell whose data_dir lies in a TempDir. The TelemetrySwitch tests start with
 * the variable unset and no file, so each sets up just the inputs it needs. The last two block the
 * write on purpose: the choice must hold in memory, and reach the file once writing works again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetry_state.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// One input text with the state it must give; name only labels a failed comparison.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<TelemetryState> expected;  // none: the file counts as absent
};

// The cases before the blank line are accepted, those after it refused as a whole. A missing
// member takes its default (empty identifier, events on), but a member present with the wrong
// type, null included, spoils the entire text. A repeated instance_id or disabled is refused even
// when both values agree, while repeats among other members do not matter. An array is read by
// position: identifier first, then the flag.
TEST(TelemetryStateFile, ReadingAcceptsTheDocumentedFormsAndNothingElse) {
  const std::string id = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::vector<ParseCase> cases = {
      {"written form", "{\n  \"instance_id\": \"" + id + "\",\n  \"disabled\": false\n}", TelemetryState{id, false}},
      {"members swapped, white space around", " \n\t{\"disabled\": true, \"instance_id\": \"abc\"} \n",
       TelemetryState{"abc", true}},
      {"only disabled", R"({"disabled": true})", TelemetryState{"", true}},
      {"only instance_id", R"({"instance_id": "x"})", TelemetryState{"x", false}},
      {"empty object", "{}", TelemetryState{}},
      {"other members ignored", R"({"v": [1, {"a": null}], "instance_id": "x", "n": null})",
       TelemetryState{"x", false}},
      {"repeated keys outside the record's own", R"({"x": 1, "extra": {"a": 1, "a": 2}, "disabled": true, "x": 2})",
       TelemetryState{"", true}},
      {"array with both", R"(["x", true])", TelemetryState{"x", true}},
      {"array with identifier only", R"(["x"])", TelemetryState{"x", false}},
      {"empty array", "[]", TelemetryState{}},

      {"disabled null", R"({"disabled": null})", std::nullopt},
      {"instance_id null", R"({"instance_id": null, "disabled": true})", std::nullopt},
      {"disabled as text", R"({"disabled": "true"})", std::nullopt},
      {"disabled as number", R"({"disabled": 1})", std::nullopt},
      {"instance_id as number", R"({"instance_id": 5})", std::nullopt},
      {"repeated disabled", R"({"disabled": true, "disabled": false})", std::nullopt},
      {"repeated instance_id", R"({"instance_id": "a", "instance_id": "a"})", std::nullopt},
      {"array too long", R"(["x", true, 1])", std::nullopt},
      {"array element of wrong type", R"([5])", std::nullopt},
      {"array flag as text", R"(["x", "true"])", std::nullopt},
      {"two objects", R"({"disabled": true}{"disabled": true})", std::nullopt},
      {"trailing characters", R"({"disabled": true} x)", std::nullopt},
      {"comment", "{\"disabled\": true /* off */}", std::nullopt},
      {"bare literal", "true", std::nullopt},
      {"bare string", R"("x")", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty", "", std::nullopt},
      {"not JSON", "disabled=true", std::nullopt},
      {"truncated", R"({"disabled": tr)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_telemetry_state(c.text), c.expected) << c.name;
  }
}

TEST(TelemetryStateFile, WrittenFormIsIndentedByTwoWithoutFinalLineBreak) {
  // The quote inside ab"c must come out escaped, or the file could not be parsed back.
  EXPECT_EQ(serialize_telemetry_state({"ab\"c", true}), "{\n  \"instance_id\": \"ab\\\"c\",\n  \"disabled\": true\n}");
  EXPECT_EQ(serialize_telemetry_state({}), "{\n  \"instance_id\": \"\",\n  \"disabled\": false\n}");
}

TEST(TelemetryStateFile, SaveCreatesTheDirectoryAndReplacesTheFileWhole) {
  TempDir dir;
  FakeShell shell;
  shell.data_dir = dir / "nested/data";
  ASSERT_EQ(resolve_telemetry_state_path(shell), shell.data_dir / "telemetry.json");

  // The first save has to create both levels of nested/data. The second text is shorter than the
  // first, so bytes left over from an overwrite in place would show in the comparison below.
  save_telemetry_state(shell, {"first-identifier-that-is-long", false});
  save_telemetry_state(shell, {"id", true});
  EXPECT_EQ(read_file(shell.data_dir / "telemetry.json"), "{\n  \"instance_id\": \"id\",\n  \"disabled\": true\n}");
  EXPECT_EQ(load_telemetry_state(shell), (TelemetryState{"id", true}));

  // Nothing but the file itself is left behind.
  std::vector<fs::path> entries(fs::directory_iterator(shell.data_dir), fs::directory_iterator{});
  // A leftover telemetry.json.tmp would make this list two entries long.
  EXPECT_EQ(entries, std::vector<fs::path>{shell.data_dir / "telemetry.json"});
}

TEST(TelemetryStateFile, UnusableFilesAndMissingDirectoryGiveTheDefaults) {
  TempDir dir;
  FakeShell shell;
  shell.data_dir = dir / "data";

  EXPECT_EQ(load_telemetry_state(shell), TelemetryState{});  // no file

  // One bad member costs the whole file: the valid identifier "x" is dropped along with the null
  // flag.
  write_file(shell.data_dir / "telemetry.json", R"({"instance_id": "x", "disabled": null})");
  EXPECT_EQ(load_telemetry_state(shell), TelemetryState{});

  fs::remove(shell.data_dir / "telemetry.json");
  fs::create_directories(shell.data_dir / "telemetry.json");  // a directory in its place
  EXPECT_EQ(load_telemetry_state(shell), TelemetryState{});
  save_telemetry_state(shell, {"x", true});  // fails quietly
  // The directory is still there, so the failed save did not clear it away to make room.
  EXPECT_TRUE(fs::is_directory(shell.data_dir / "telemetry.json"));

  FakeShell nowhere;  // the data directory cannot be resolved
  EXPECT_EQ(resolve_telemetry_state_path(nowhere), std::nullopt);
  EXPECT_EQ(load_telemetry_state(nowhere), TelemetryState{});
  save_telemetry_state(nowhere, {"x", true});
  // A plain save that fails leaves nothing in force for later loads. Holding a choice in memory is
  // the work of set_telemetry, as the tests further down show.
  EXPECT_EQ(load_telemetry_state(nowhere), TelemetryState{});
}

class TelemetrySwitch : public ::testing::Test {
 protected:
  // Members are built before this body runs, so dir already exists here. The data directory itself
  // is not created, which gives every test a first-run state.
  TelemetrySwitch() { shell.data_dir = dir / "data"; }
  fs::path file() const { return shell.data_dir / "telemetry.json"; }

  TempDir dir;
  FakeShell shell;
  // A null value unsets the variable for the length of the test, so the surrounding environment
  // cannot decide the result. A ScopedEnv inside a test body covers this one until its own scope
  // ends.
  ScopedEnv switch_env{"PELORIN_TELEMETRY", nullptr};
};

// The value is trimmed of white space and compared without regard to case against 0, no, off and
// false as whole words. So " Off " switches events off, while "offf", "o ff" and "n" match nothing
// and leave the decision to the file.
TEST_F(TelemetrySwitch, EnvironmentCanOnlySwitchEventsOff) {
  struct Case {
    const char* value;
    bool enabled;  // with a file that leaves events on
  };
  const Case cases[] = {
      {"0", false},
      {"no", false},
      {"off", false},
      {"false", false},
      {" Off ", false},
      {"FALSE", false},
      {"\tNo\n", false},
      {"\xE3\x80\x80off\xC2\xA0", false},  // ideographic and no-break spaces around it
      {"1", true},
      {"yes", true},
      {"true", true},
      {"", true},
      {"offf", true},
      {"o ff", true},
      {"n", true},
      {"\xFF"
       "off",
       true},  // not valid UTF-8: the variable is ignored
  };
  write_file(file(), R"({"disabled": false})");
  for (const auto& c : cases) {
    ScopedEnv env("PELORIN_TELEMETRY", c.value);
    EXPECT_EQ(is_telemetry_enabled(shell), c.enabled) << '"' << c.value << '"';
  }

  // With events off in the file, even "yes" changes nothing: no value of the variable can force
  // events on.
  write_file(file(), R"({"disabled": true})");
  ScopedEnv yes("PELORIN_TELEMETRY", "yes");
  EXPECT_FALSE(is_telemetry_enabled(shell));
}

TEST_F(TelemetrySwitch, FileDecidesWhenTheEnvironmentIsSilent) {
  EXPECT_EQ(get_telemetry(shell), true);  // no file at all

  write_file(file(), R"({"disabled": true})");
  EXPECT_EQ(get_telemetry(shell), false);

  // Malformed files count as absent, so events are on.
  for (const char* text : {R"({"disabled": null})", R"({"disabled": true}{"disabled": true})"}) {
    write_file(file(), text);
    // The answer was false just before, so a true here also shows that the file is read again and
    // the first answer is not kept.
    EXPECT_EQ(get_telemetry(shell), true) << text;
  }
}

TEST_F(TelemetrySwitch, SetOnFirstRunStoresChoiceWithEmptyIdentifier) {
  ASSERT_TRUE(set_telemetry(shell, false));
  // Switching off does not create an identifier; the empty one is stored as it is.
  EXPECT_EQ(read_file(file()), "{\n  \"instance_id\": \"\",\n  \"disabled\": true\n}");
  EXPECT_EQ(get_telemetry(shell), false);

  ASSERT_TRUE(set_telemetry(shell, true));
  EXPECT_EQ(load_telemetry_state(shell), TelemetryState{});
  EXPECT_EQ(get_telemetry(shell), true);
}

TEST_F(TelemetrySwitch, SetKeepsTheStoredIdentifier) {
  const std::string id = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
  // The array form without a flag means events on. Setting the choice must carry its identifier
  // over into the new file.
  write_file(file(), "[\"" + id + "\"]");
  ASSERT_TRUE(set_telemetry(shell, false));
  EXPECT_EQ(load_telemetry_state(shell), (TelemetryState{id, true}));
}

TEST_F(TelemetrySwitch, SetStoresChoiceEvenWhileTheEnvironmentForcesEventsOff) {
  write_file(file(), R"({"disabled": true})");
  ScopedEnv off("PELORIN_TELEMETRY", "0");
  // The true result says that the choice was taken, not that events are now on: the file changes,
  // yet get_telemetry still answers false because of the variable.
  ASSERT_TRUE(set_telemetry(shell, true));
  EXPECT_FALSE(load_telemetry_state(shell).disabled);
  EXPECT_EQ(get_telemetry(shell), false);
}

// The user's choice holds for the rest of the run whatever the write did. The
// blocked writes fail for root too: no permission bits are involved.
TEST_F(TelemetrySwitch, ChoiceHoldsForTheRunWhenTheFileCannotBeWritten) {
  struct Case {
    const char* name;
    // Brings the given shell into a state in which writing telemetry.json must fail.
    std::function<void(FakeShell&)> prepare;
  };
  const Case cases[] = {
      {"no data directory", [](FakeShell& s) { s.data_dir.clear(); }},
      {"data directory below a regular file",
       [&](FakeShell& s) {
         // The path then runs through a regular file, so the data directory cannot be created
         // below it.
         write_file(dir / "plain-file", "");
         s.data_dir = dir / "plain-file" / "data";
       }},
      {"a directory where the file goes",
       [&](FakeShell& s) {
         s.data_dir = dir / "dir-as-file";
         // The inner x keeps the directory from being empty, so a plain remove cannot clear it
         // either.
         fs::create_directories(s.data_dir / "telemetry.json" / "x");
       }},
      // A file that keeps events on, which cannot be replaced: a full
      // directory stands where its replacement is written first.
      {"stored 'on' that cannot be replaced",
       [&](FakeShell& s) {
         s.data_dir = dir / "stuck";
         write_file(s.data_dir / "telemetry.json", R"({"instance_id": "kept", "disabled": false})");
         fs::create_directories(s.data_dir / "telemetry.json.tmp" / "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell blocked;
    c.prepare(blocked);
    EXPECT_TRUE(set_telemetry(blocked, false));  // the answer stands: null
    EXPECT_EQ(get_telemetry(blocked), false);
    // The held choice also governs the building of records, not just the answer of get_telemetry.
    EXPECT_EQ(build_usage_record(blocked, TelemetryEvent{.operation = "check_update", .outcome = "ok"}), std::nullopt);
    // In the last case the file still says "disabled": false at this point, so the true comes from
    // the held choice laid over what was read.
    EXPECT_TRUE(load_telemetry_state(blocked).disabled);

    // The opposite choice must replace the held one; otherwise events would stay off for the rest
    // of the run.
    EXPECT_TRUE(set_telemetry(blocked, true));
    EXPECT_EQ(get_telemetry(blocked), true);
  }
  // Neither of the two set calls touched the stored bytes.
  EXPECT_EQ(read_file(dir / "stuck" / "telemetry.json"), R"({"instance_id": "kept", "disabled": false})");
  // The fixture's own shell points at a different path, so a held choice belongs to one file and
  // not to the whole process.
  EXPECT_EQ(load_telemetry_state(shell), TelemetryState{}) << "another file keeps its own state";
}

// Once the file can be written again, the first write carries the choice.
TEST_F(TelemetrySwitch, ChoiceReachesTheFileWhenItCanBeWrittenAgain) {
  write_file(file(), R"({"instance_id": "kept", "disabled": false})");
  fs::create_directories(shell.data_dir / "telemetry.json.tmp" / "x");
  ASSERT_TRUE(set_telemetry(shell, false));
  // The call succeeded although the file still holds the old flag; only memory has the new choice.
  EXPECT_EQ(read_file(file()), R"({"instance_id": "kept", "disabled": false})");

  fs::remove_all(shell.data_dir / "telemetry.json.tmp");
  // The load gives the stored identifier with the held choice over it, {"kept", true}, and the
  // save writes exactly that.
  save_telemetry_state(shell, load_telemetry_state(shell));  // as an event renewing the identifier does
  // Parses the raw file instead of calling load_telemetry_state, which could answer from the held
  // choice and hide a write that never happened.
  EXPECT_EQ(parse_telemetry_state(read_file(file())), (TelemetryState{"kept", true}));
}

}  // namespace
}  // namespace pelorin::test
