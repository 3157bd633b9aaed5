/*
 * Starts the launcher with its own home and data folders and telemetry off, then follows the lines
 * it prints. The main window's request has to come with the expected sizes, and the ready line has
 * to arrive. Closing the input ends the process with code 0.
 */
#include <gtest/gtest.h>

#include "support/headless.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

using nlohmann::json;

TEST(HeadlessStartup, OpensMainWindowReportsReadyAndEndsWhenInputCloses) {
  // Declared before the launcher so that it is destroyed after it.
  TempDir dir;
  HeadlessLauncher launcher({{"PELORIN_HOME", (dir / "home").string()},
                             {"XDG_DATA_HOME", (dir / "data").string()},
                             {"PELORIN_TELEMETRY", "0"}});
  auto window = launcher.wait_for([](const json& j) { return j.value("shell", "") == "window_create"; });
  ASSERT_TRUE(window) << launcher.stderr_text();
  EXPECT_EQ((*window)["label"], "main");
  EXPECT_EQ((*window)["title"], "Pelorin Desktop");
  EXPECT_EQ((*window)["width"], 460);
  EXPECT_EQ((*window)["height"], 640);
  EXPECT_EQ((*window)["min_width"], 420);
  EXPECT_EQ((*window)["min_height"], 600);

  ASSERT_TRUE(launcher.wait_for([](const json& j) { return j.value("ready", false); })) << launcher.stderr_text();

  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0) << launcher.stderr_text();
}

}  // namespace
}  // namespace pelorin::test
