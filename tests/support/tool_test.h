#pragma once
// The set-up that the unit tests of the panel's commands share: a temporary
// launcher home with PATH reduced to the system's folders, a fake shell, the
// scripted control tool beside the shell's executable, and usage events sent
// to a local collector.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "support/collector.h"
#include "support/fake_shell.h"
#include "support/scripted_plctl.h"
#include "support/temp_dir.h"

namespace pelorin::test {

// Matches the usage record of one operation.
std::function<bool(const nlohmann::json&)> operation_is(std::string operation);

class ToolTest : public ::testing::Test {
 protected:
  ToolTest();

  // The launcher's own installation.
  std::filesystem::path desktop() const { return dir / "home" / "instances" / "desktop"; }

  TempDir dir;
  ScopedEnv home{"PELORIN_HOME", (dir / "home").c_str()};
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  Collector collector{dir / "usage.jsonl"};
  ScopedEnv usage_url{"PELORIN_DESKTOP_TELEMETRY_URL", collector.url().c_str()};
  ScopedEnv usage_on{"PELORIN_TELEMETRY", nullptr};
  FakeShell shell;
  App app{shell};
  std::unique_ptr<ScriptedPlctl> tool = std::make_unique<ScriptedPlctl>(dir / "exe");
};

}  // namespace pelorin::test
