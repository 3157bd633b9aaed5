/*
 * Checks how update information is read from the tool's dry-run answer, how a check reports its
 * progress and result, how downloaded bytes are counted, and what a refused upgrade or migration
 * leaves behind. Apart from the first test, everything runs on the ToolTest fixture, where a
 * scripted tool answers the calls and a collector receives the usage records.
 */
#include "app/updates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/operations.h"
#include "plctl/runner.h"
#include "support/tool_test.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The latest version is latest_version if that is a string, otherwise target_version: in the fifth
// case the number 2 is passed over and "3" is used. An update is available when both versions are
// known and differ. They are not ordered, so 1.5.0 against 1.4.9 also counts as available.
TEST(UpdateCheckData, VersionsFromTheDryRun) {
  struct Case {
    const char* data;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"source_version":"1.4.2","latest_version":"1.5.0"})",
       R"({"current":"1.4.2","latest":"1.5.0","available":true})"},
      {R"({"source_version":"1.4.2","latest_version":"1.4.2"})",
       R"({"current":"1.4.2","latest":"1.4.2","available":false})"},
      {R"({"source_version":"1.5.0","latest_version":"1.4.9"})",
       R"({"current":"1.5.0","latest":"1.4.9","available":true})"},
      {R"({"source_version":"1.4.2","target_version":"1.6.0"})",
       R"({"current":"1.4.2","latest":"1.6.0","available":true})"},
      {R"({"source_version":"1","latest_version":2,"target_version":"3"})",
       R"({"current":"1","latest":"3","available":true})"},
      {R"({"latest_version":"1.5.0"})", R"({"current":null,"latest":"1.5.0","available":false})"},
      {R"({"source_version":"1.4.2"})", R"({"current":"1.4.2","latest":null,"available":false})"},
      {R"(["1.4.2","1.5.0"])", R"({"current":null,"latest":null,"available":false})"},
      {"null", R"({"current":null,"latest":null,"available":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Compared as text, which pins the order of the members as well.
    EXPECT_EQ(update_check_json(read_update_check(json::parse(c.data))).dump(), c.answer);
  }
}

class Updates : public ToolTest {};

TEST_F(Updates, CheckRunsTheDryUpgradeAndRecordsIt) {
  // Clears whatever an earlier run left, so the check further down speaks only of this call.
  lock_running_pid().set(std::nullopt);
  // The last argument is progress output; it must come back as an event line without its line
  // break.
  tool->reply(1, R"({"ok":true,"data":{"source_version":"1.4.2","latest_version":"1.5.0"}})", 0, "Checking\n");
  auto check = check_update(shell);
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(update_check_json(*check).dump(), R"({"current":"1.4.2","latest":"1.5.0","available":true})");
  EXPECT_EQ(tool->args(1), (std::vector<std::string>{"upgrade", "--dir", (dir / "home/instances/desktop").string(),
                                                     "--dry-run", "--output", "json"}));
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(json::parse(shell.events()[0].payload), json::parse(R"({"line":"Checking","op":"check_update"})"));
  EXPECT_EQ(lock_running_pid().get(), std::nullopt);
  auto record = collector.wait_for(operation_is("check_update"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["outcome"], "ok");
  EXPECT_EQ((*record)["features"]["source"], "settings");
}

TEST_F(Updates, FailedCheckIsTheToolsErrorAndIsRecorded) {
  // Only error.message becomes the error, both in the result and in the record; the data beside it
  // is not used.
  tool->reply(1, R"({"ok":false,"error":{"message":"no network"},"data":{"step":"fetch"}})", 1);
  EXPECT_EQ(check_update(shell), fail("no network"));
  auto record = collector.wait_for(operation_is("check_update"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["outcome"], "error");
  EXPECT_EQ((*record)["error"], "no network");
  EXPECT_EQ((*record)["features"]["source"], "settings");
}

TEST_F(Updates, DownloadMeterCountsTheCache) {
  EXPECT_EQ(download_bytes(), 0u);  // no cache folder yet
  write_file(dir / "home/tools/cache/a.bin", std::string(1000, 'a'));
  write_file(dir / "home/tools/cache/deeper/b.part", std::string(234, 'b'));
  // The link must add nothing: 1000 + 234 = 1234, whereas following it would give 2234.
  fs::create_symlink(dir / "home/tools/cache/a.bin", dir / "home/tools/cache/link");
  EXPECT_EQ(download_bytes(), 1234u);
}

TEST_F(Updates, RefusedOperationsKeepTheStoredMigration) {
  app.state.busy_op.set("install");
  EXPECT_EQ(upgrade(app), fail("busy: install"));

  // The source and driver are stored even though the operation is refused.
  EXPECT_EQ(migrate(app, "/srv/old", "docker", "settings"), fail("busy: install"));
  EXPECT_EQ(migrate_source().get(), "/srv/old");
  EXPECT_EQ(migrate_driver().get(), "docker");

  // No driver this time: the earlier one is not kept.
  EXPECT_EQ(migrate(app, "-odd", std::nullopt, std::nullopt), fail("busy: install"));
  // The ./ in front keeps the same folder but no longer looks like a command-line option.
  EXPECT_EQ(migrate_source().get(), "./-odd");
  EXPECT_EQ(migrate_driver().get(), std::nullopt);

  EXPECT_EQ(app.state.busy_op.get(), "install");
  // The refusals come before any run of the tool.
  EXPECT_EQ(tool->calls(), 0);
}

}  // namespace
}  // namespace pelorin::test
