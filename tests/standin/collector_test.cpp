// The telemetry collector stand-in.
#include <gtest/gtest.h>

#include "standin/harness.h"
#include "support/temp_dir.h"

namespace pelorin::test::standin {
namespace {

TEST(Collector, RecordsEachPostBodyAsOneLine) {
  TempDir tmp;
  const fs::path out = tmp / "posts.jsonl";
  // Port 0 lets the system pick a free port; the collector prints the number it got as its first
  // line of output.
  Child collector(tool_path("pelorin-standin-collector"), {"--port", "0", "--out", out.string()});
  auto line = collector.read_line();
  ASSERT_TRUE(line);
  auto port = static_cast<std::uint16_t>(std::stoi(*line));

  auto first = http(port, "POST", "/api/v1/telemetry", {{"Content-Type", "application/json"}}, R"({"a":1})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 204);
  // The line breaks inside this body are expected back as spaces, which keeps one post on one
  // line. The path differs from the first post's, yet the body is recorded as well.
  auto second = http(port, "POST", "/elsewhere", {}, "{\n\"b\": 2\n}");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 204);

  // Read while the collector still runs, so a body has to be in the file by the time its reply is
  // complete.
  EXPECT_EQ(read_file(out), "{\"a\":1}\n{ \"b\": 2 }\n");
}

// A failure status changes the reply alone: the body is still expected in the file.
TEST(Collector, AnswersWithTheStatusItIsGiven) {
  TempDir tmp;
  Child collector(tool_path("pelorin-standin-collector"),
                  {"--port", "0", "--out", (tmp / "posts").string(), "--status", "503"});
  auto line = collector.read_line();
  ASSERT_TRUE(line);
  auto reply = http(static_cast<std::uint16_t>(std::stoi(*line)), "POST", "/", {}, "x");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(read_file(tmp / "posts"), "x\n");
}

// The cases in order: no arguments, no --out, no --port, a port that is not a number, a status
// below 100, and an option without its value. All must end with exit code 2.
TEST(Collector, RefusesBadArguments) {
  TempDir tmp;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--port", "0"},
                                             {"--out", (tmp / "x").string()},
                                             {"--port", "x", "--out", (tmp / "x").string()},
                                             {"--port", "0", "--out", (tmp / "x").string(), "--status", "99"},
                                             {"--port"}}) {
    EXPECT_EQ(run_tool(tool_path("pelorin-standin-collector"), args).exit_code, 2);
  }
}

}  // namespace
}  // namespace pelorin::test::standin
