/*
 * Checks list_instances and migrate_plan, which run plctl and turn its JSON answer into a value or
 * an error. Each test scripts a run with tool->reply before making the call, with runs numbered
 * from 1, and tool->args then gives the arguments of the run with that number. What the tool
 * prints besides its answer reaches the shell as plctl-log events, which the fixture collects.
 */
#include "app/instances.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "plctl/runner.h"
#include "support/tool_test.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Instances : public ToolTest {
 protected:
  void SetUp() override {
    // No proxy detection and no user variables: the runner only reads this.
    write_file(dir / "data" / "settings.json", R"({"env":[],"pass_system_proxy":false})");
  }

  // An installation directory holding a deployment record.
  std::string installation(const std::string& name) {
    write_file(dir / name / "deployment.yaml", "port: 5300\nendpoint: e\ncore_version: v\n");
    return (dir / name).string();
  }
  // Gathers the logged lines in order. An event tagged with another operation is not filtered out
  // but fails the expectation, so a line logged under the wrong op shows up.
  std::vector<std::string> logged(const std::string& op) {
    std::vector<std::string> lines;
    for (const auto& e : shell.events()) {
      if (e.name != "plctl-log") continue;
      const json payload = json::parse(e.payload);
      EXPECT_EQ(payload["op"], op);
      lines.push_back(payload["line"]);
    }
    return lines;
  }
};

TEST_F(Instances, KeepsOnlyOtherInstalledInstallations) {
  // The desktop directory gets a record too, so its entry below can be dropped only for being the
  // desktop itself. That entry's trailing slash shows that the directories are not compared as
  // plain text.
  write_file(desktop() / "deployment.yaml", "port: 5300\n");
  const std::string good = installation("good");
  const std::string unlabelled = installation("unlabelled");
  const std::string odd_status = installation("odd-status");
  // This one has a record like the good ones, so its status alone must exclude it.
  const std::string not_installed = installation("not-installed");
  fs::create_directories(dir / "empty");
  // A folder under the record's name would satisfy a bare existence check, yet it must not count.
  // The link made below leads to a regular file and does count.
  fs::create_directories(dir / "record-is-a-folder" / "deployment.yaml");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "good" / "deployment.yaml", dir / "linked" / "deployment.yaml");

  const json entries = json::array({
      {{"name", "desktop"}, {"dir", desktop().string() + "/"}, {"status", "running"}},
      {{"name", "old"}, {"dir", not_installed}, {"status", "not_installed"}},
      {{"name", "empty"}, {"dir", (dir / "empty").string()}, {"status", "stopped"}},
      {{"name", "folder"}, {"dir", (dir / "record-is-a-folder").string()}, {"status", "stopped"}},
      {{"name", "no dir"}, {"status", "running"}},
      {{"name", "dir not text"}, {"dir", 5}, {"status", "running"}},
      "not an object",
      {{"name", "good"}, {"dir", good}, {"status", "running"}, {"port", 5400}, {"migrated_to", {{"at", 1}}}},
      {{"name", "unlabelled"}, {"dir", unlabelled}},
      {{"name", "odd"}, {"dir", odd_status}, {"status", 7}},
      {{"name", "linked"}, {"dir", (dir / "linked").string()}, {"status", "stopped"}},
  });
  tool->reply(1, json{{"ok", true}, {"data", {{"home", "h"}, {"instances", entries}}}}.dump());

  auto listed = list_instances(shell);
  ASSERT_TRUE(listed) << listed.error();
  // Entries 7 to 10 are good, unlabelled, odd and linked. A status that is missing or not text
  // does not exclude an entry, and those kept come back in order and unchanged, extra keys such as
  // port included.
  EXPECT_EQ(*listed, json::array({entries[7], entries[8], entries[9], entries[10]}));
  EXPECT_EQ(tool->args(1), (std::vector<std::string>{"list", "--output", "json"}));
}

TEST_F(Instances, ListingWithoutUsableInstancesIsEmpty) {
  // The list is absent, is an object, sits under data of the wrong type, or has no data around it.
  // As the tool reported success, each case is an empty list and not an error.
  const char* outputs[] = {
      R"({"ok":true,"data":{"home":"h"}})",
      R"({"ok":true,"data":{"instances":{"dir":"x"}}})",
      R"({"ok":true,"data":[1,2]})",
      R"({"ok":true})",
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(outputs[i]);
    tool->reply(i + 1, outputs[i]);
    auto listed = list_instances(shell);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, json::array());
  }
}

TEST_F(Instances, FailedRunsAreTheError) {
  // Cleared first, so that the check after the run shows that listing leaves no process id behind.
  lock_running_pid().set(std::nullopt);
  // The message in the JSON becomes the error, while the line on the error stream is only logged.
  tool->reply(1, R"({"ok":false,"error":{"message":"cannot read the instances folder"}})", 1, "Scanning instances\n");
  EXPECT_EQ(list_instances(shell), fail("cannot read the instances folder"));
  EXPECT_EQ(logged("list"), std::vector<std::string>{"Scanning instances"});
  EXPECT_EQ(lock_running_pid().get(), std::nullopt);

  // Without JSON to explain the failure, the error is built from the exit code and the error
  // stream, with the final newline removed.
  tool->reply(2, "", 3, "boom\n");
  EXPECT_EQ(migrate_plan(shell, "/x"), fail("plctl exited with code 3: boom"));

  // With the executable gone the run cannot even start. Only the beginning of the message is
  // compared, since the rest is the reason for the failed start.
  fs::remove(dir / "exe" / "plctl");
  auto missing = list_instances(shell);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to run plctl: ")) << missing.error();
}

TEST_F(Instances, PlanPassesTheSourceThroughAndAnswersTheToolsData) {
  struct Case {
    std::string from;
    std::string handed_over;
    std::string output;
    json plan;
  };
  // An answer without data gives a JSON null plan, not an error, and an empty source is still
  // handed over as an empty argument. In the last case {1} builds the array [1], not the number.
  const Case cases[] = {
      {"/srv/pelorin",
       "/srv/pelorin",
       R"({"ok":true,"data":{"steps":["copy data"],"size":12}})",
       {{"steps", {"copy data"}}, {"size", 12}}},
      {"relative/dir that does not exist", "relative/dir that does not exist", R"({"ok":true,"data":"text"})", "text"},
      {"", "", R"({"ok":true})", nullptr},
      // A relative name that would read as an option gets "./" in front.
      {"--yes", "./--yes", R"({"ok":true,"data":[1]})", {1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    tool->reply(++n, c.output);
    auto plan = migrate_plan(shell, c.from);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan, c.plan);
    // Comparing the whole argument list also guards --dry-run, without which asking for a plan
    // would no longer be marked as one.
    EXPECT_EQ(tool->args(n), (std::vector<std::string>{"migrate", "--from", c.handed_over, "--to", desktop().string(),
                                                       "--dry-run", "--output", "json"}));
  }
}

}  // namespace
}  // namespace pelorin::test
