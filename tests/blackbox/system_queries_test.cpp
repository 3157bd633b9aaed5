// The system's proxy settings and language list come from programs the
// launcher runs only for their answer. One that hangs or floods must neither
// hold the launcher up for long nor fill its memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/blackbox.h"

namespace pelorin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The launcher's peak resident memory so far, in KiB (VmHWM).
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

class SystemQueries : public BlackBoxTest {
 protected:
  // A shell script of that name first on the launcher's PATH, which notes
  // each of its runs and then does `body`.
  void stand_in(const std::string& name, const std::string& body) {
    const auto file = tmp / ("bin/" + name);
    write_file(file, "#!/bin/sh\necho \"$*\" >> '" + runs_file(name).string() + "'\n" + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  std::filesystem::path runs_file(const std::string& name) const { return tmp / (name + ".runs"); }
  int runs(const std::string& name) const {
    std::ifstream in(runs_file(name));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  Env env_with_stand_ins() const {
    const char* path = std::getenv("PATH");
    return env({{"PATH", (tmp / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
  }

  // The reply with that id, whether it has come already or comes within 60 s.
  static json reply(HeadlessLauncher& launcher, int id) {
    const auto is_it = [id](const json& j) { return j.is_object() && j.contains("id") && j["id"] == id; };
    for (const auto& line : launcher.lines())
      if (is_it(line)) return line;
    return launcher.wait_for(is_it, 60s).value_or(json());
  }
};

// Start-up asks for the system language once, on the window's thread, and
// goes on with the English labels when no answer comes in time.
TEST_F(SystemQueries, AHangingLanguageQueryHoldsUpStartOnlyBriefly) {
  stand_in("defaults", "sleep 20\n");
  const auto started = Clock::now();
  HeadlessLauncher launcher(env_with_stand_ins());
  ASSERT_TRUE(launcher.wait_for([](const json& j) { return j.value("ready", false); }, 60s)) << launcher.stderr_text();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(runs("defaults"), 1);

  std::string first_label;
  for (const auto& line : launcher.lines())
    if (is_shell(line, "tray_menu")) first_label = line["items"][0].value("text", "");
  EXPECT_EQ(first_label, "Open control panel");
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0) << launcher.stderr_text();
}

// A proxy query that never ends delays neither the settings view nor a status
// asked for right after it, and what it printed before hanging is not used.
TEST_F(SystemQueries, SettingsAndTheStatusAfterThemAnswerDespiteAHangingProxyQuery) {
  stand_in("scutil", "printf 'HTTPEnable : 1\\nHTTPProxy : p.example\\nHTTPPort : 1\\n'\nsleep 20\n");
  HeadlessLauncher launcher(env_with_stand_ins());
  ASSERT_TRUE(wait_ready(launcher));

  const auto asked = Clock::now();
  launcher.send({{"invoke", "get_settings"}, {"id", 1001}});
  launcher.send({{"invoke", "status"}, {"id", 1002}});
  const json settings = reply(launcher, 1001);
  const json status = reply(launcher, 1002);
  EXPECT_LT(Clock::now() - asked, 5s);
  ASSERT_TRUE(settings.contains("ok")) << settings;
  EXPECT_EQ(settings["ok"]["system_proxy"], json::parse(R"({"http":null,"https":null,"socks":null,"bypass":[]})"));
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["phase"], "not_installed");
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0) << launcher.stderr_text();
}

// A proxy query that floods its output counts as none and is cut off soon,
// holding no more than a little of the flood in the launcher's memory.
TEST_F(SystemQueries, AFloodingProxyQueryCountsAsNoneAndCostsNoMemory) {
  stand_in("scutil",
           "printf 'HTTPEnable : 1\\nHTTPProxy : p.example\\nHTTPPort : 1\\n'\n"
           "yes 'HTTPPort : 8080' | head -c 1G\n");
  HeadlessLauncher launcher(env_with_stand_ins());
  ASSERT_TRUE(wait_ready(launcher));
  const long before = peak_kib(launcher.pid());
  ASSERT_GT(before, 0);

  const auto asked = Clock::now();
  const json settings = launcher.invoke("get_settings", json::object(), 60s);
  EXPECT_LT(Clock::now() - asked, 5s);
  // The flood is a gigabyte; what may be kept of it is 64 KiB.
  EXPECT_LT(peak_kib(launcher.pid()) - before, 64 * 1024) << "KiB";
  ASSERT_TRUE(settings.contains("ok")) << settings;
  EXPECT_EQ(settings["ok"]["system_proxy"]["http"], nullptr);
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0) << launcher.stderr_text();
}

}  // namespace
}  // namespace pelorin::test
