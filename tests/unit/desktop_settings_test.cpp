/*
 * Checks the settings file in the shell's data directory: which texts are accepted, the exact text
 * written, and what happens when the file cannot be read or replaced. Reading gives the defaults
 * for the missing, malformed and special files tried here, while writing reports its failure.
 * Changing the proxy flag reads the settings, changes that field and writes them all back, so the
 * variables of an unreadable file are lost.
 */
#include "plctl/desktop_settings.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

using test::FakeShell;
using test::read_file;
using test::TempDir;
using test::write_file;

// No variables and an unset proxy flag. Unset is a third state beside true and false: it counts as
// true when asked, but is left out when written.
const DesktopSettings kDefaults{};

TEST(DesktopSettings, ReadingForms) {
  struct Case {
    std::string text;
    DesktopSettings expected;
  };
  const std::vector<EnvVar> ab{{"A", "1"}, {"B", "two words"}};
  // Settings and variables may each be an object or an array by position, so [[["A","1"]]] is a
  // settings array whose first item is a list with one pair. A null flag means unset, but a null
  // env is refused. Unknown keys are skipped at both levels.
  const Case cases[] = {
      {R"({"env":[{"name":"A","value":"1"},{"value":"two words","name":"B"}],"pass_system_proxy":false})", {ab, false}},
      {R"({"pass_system_proxy":true,"env":[["A","1"],["B","two words"]]})", {ab, true}},
      {" \n{\"pass_system_proxy\":null}\n ", {}},
      {R"({"other":1,"env":[{"name":"A","value":"1","note":"x"}]})", {{{"A", "1"}}, std::nullopt}},
      {R"([[["A","1"]]])", {{{"A", "1"}}, std::nullopt}},
      {R"([[],false])", {{}, false}},
      {R"([])", {}},
      {R"({})", {}},
      // one bad entry, a repeated key or stray text discards the whole file
      {R"({"env":[{"name":"A","value":"1"},{"name":"B"}],"pass_system_proxy":false})", kDefaults},
      {R"({"env":[{"name":"A","value":"1","value":"2"}]})", kDefaults},
      {R"({"pass_system_proxy":false,"pass_system_proxy":false})", kDefaults},
      {R"({"env":[["A"]],"pass_system_proxy":false})", kDefaults},
      {R"({"env":[["A","1","x"]],"pass_system_proxy":false})", kDefaults},
      {R"({"env":[{"name":"A","value":1}],"pass_system_proxy":false})", kDefaults},
      {R"({"env":null,"pass_system_proxy":false})", kDefaults},
      {R"({"pass_system_proxy":"no"})", kDefaults},
      {R"([[],false,1])", kDefaults},
      {R"({"pass_system_proxy":false} x)", kDefaults},
      {"\"settings\"", kDefaults},
      {"", kDefaults},
  };
  TempDir dir;
  FakeShell shell;
  shell.data_dir = dir.path();
  // Each case overwrites the same file, so the result depends on that text alone.
  for (const auto& c : cases) {
    write_file(dir / "settings.json", c.text);
    EXPECT_EQ(load_settings(shell), c.expected) << c.text;
  }
}

TEST(DesktopSettings, MissingFileOrDirectoryGivesDefaults) {
  TempDir dir;
  FakeShell shell;
  // Without a data directory from the shell there is no path at all, and loading still succeeds
  // with the defaults.
  EXPECT_EQ(settings_path(shell), std::nullopt);
  EXPECT_EQ(load_settings(shell), kDefaults);
  shell.data_dir = dir / "not-yet";
  // The path is worked out without checking for, or creating, the directory.
  EXPECT_EQ(settings_path(shell), dir / "not-yet" / "settings.json");
  EXPECT_EQ(load_settings(shell), kDefaults);
  EXPECT_TRUE(passes_system_proxy(load_settings(shell)));
}

TEST(DesktopSettings, WrittenFormIsExact) {
  // Two-space indent, no newline at the end, and no line for an unset flag.
  EXPECT_EQ(settings_text({}), "{\n  \"env\": []\n}");
  EXPECT_EQ(settings_text({{{"A", "1"}, {"Ü\"\n", "\x01/é"}}, false}),
            "{\n"
            "  \"env\": [\n"
            "    {\n"
            "      \"name\": \"A\",\n"
            "      \"value\": \"1\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Ü\\\"\\n\",\n"
            "      \"value\": \"\\u0001/é\"\n"
            "    }\n"
            "  ],\n"
            "  \"pass_system_proxy\": false\n"
            "}");
}

TEST(DesktopSettings, AFifoInPlaceOfTheFileReadsAsTheDefaults) {
  TempDir dir;
  FakeShell shell;
  shell.data_dir = dir.path();
  test::make_fifo(dir / "settings.json");
  // A plain open would wait for a writer that does not come, so the helper guards the call against
  // hanging.
  test::expect_not_stuck_on(dir / "settings.json", [&] { EXPECT_EQ(load_settings(shell), kDefaults); });
}

TEST(DesktopSettings, WriteCreatesTheDirectoryAndReadsBack) {
  TempDir dir;
  FakeShell shell;
  // Neither directory exists yet, so the write has to create both levels.
  shell.data_dir = dir / "a" / "b";
  const DesktopSettings settings{{{"X", "y"}}, true};
  ASSERT_TRUE(write_settings(shell, settings));
  EXPECT_EQ(read_file(dir / "a" / "b" / "settings.json"), settings_text(settings));
  EXPECT_EQ(load_settings(shell), settings);
  // Only the file itself is left behind.
  std::vector<std::string> names;
  // Catches a temporary file left next to the settings.
  for (const auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(DesktopSettings, UnsetFlagAndUnknownKeysAreGoneAfterAWrite) {
  TempDir dir;
  FakeShell shell;
  shell.data_dir = dir.path();
  write_file(dir / "settings.json", R"({"env":[],"pass_system_proxy":null,"extra":1})");
  // A load followed by a write is not lossless: only what DesktopSettings holds survives.
  ASSERT_TRUE(write_settings(shell, load_settings(shell)));
  EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"env\": []\n}");
}

TEST(DesktopSettings, WriteErrors) {
  TempDir dir;
  FakeShell shell;
  EXPECT_EQ(write_settings(shell, {}).error(), "no app config directory");
  EXPECT_EQ(set_pass_system_proxy(shell, true).error(), "no app config directory");

  // The directory cannot be made: a file stands in its way.
  write_file(dir / "blocker", "");
  shell.data_dir = dir / "blocker" / "app";
  auto r = write_settings(shell, {});
  ASSERT_FALSE(r);
  // The message for a blocked directory is left open; it only has to be there.
  EXPECT_FALSE(r.error().empty());

  // The file cannot be replaced: a directory holds its name. Nothing is left behind.
  shell.data_dir = dir / "taken";
  // Creates settings.json as a directory with a file in it, so it cannot be replaced by a file.
  write_file(dir / "taken" / "settings.json" / "inside", "");
  r = write_settings(shell, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  // The one remaining entry is the settings.json directory itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "taken"), {}), 1);
}

TEST(DesktopSettings, SetPassSystemProxyKeepsVariablesOrReplacesAnUnreadableFile) {
  TempDir dir;
  FakeShell shell;
  shell.data_dir = dir.path();
  write_file(dir / "settings.json", R"({"env":[["A","1"]]})");
  // The variable was stored as a pair, and changing the flag must carry it over.
  ASSERT_TRUE(set_pass_system_proxy(shell, false));
  EXPECT_EQ(load_settings(shell), (DesktopSettings{{{"A", "1"}}, false}));

  write_file(dir / "settings.json", R"({"env":[["A","1"],{"name":"B"}]})");
  // The second entry has no value, which voids the whole file. A is therefore not rescued, and the
  // file is rewritten with an empty list.
  ASSERT_TRUE(set_pass_system_proxy(shell, true));
  EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"env\": [],\n  \"pass_system_proxy\": true\n}");
}

}  // namespace
}  // namespace pelorin
