#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/blackbox.h"
#include "support/ports.h"

namespace pelorin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gone, or a zombie that nobody has reaped yet.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

auto shell_action(const std::string& action, const std::string& label = {}) {
  return [action, label](const json& j) {
    return j.value("shell", "") == action && (label.empty() || j.value("label", "") == label);
  };
}
auto any_shell_action() {
  return [](const json& j) { return j.contains("shell"); };
}

// A launcher with its own home, data directory and control-tool log, no
// telemetry and an English system.
class Launcher : public LauncherHome {
 public:
  explicit Launcher(Env extra = {}, bool start_now = true) : extra_(std::move(extra)) {
    if (start_now) start();
  }
  void start() {
    Env vars = env({{"PELORIN_TELEMETRY", "0"}});
    for (auto& [k, v] : extra_) vars[k] = v;
    launcher.emplace(vars);
  }
  bool ready() {
    return launcher->wait_for([](const json& j) { return j.value("ready", false); }).has_value();
  }
  HeadlessLauncher& operator*() { return *launcher; }
  HeadlessLauncher* operator->() { return &*launcher; }

  std::optional<HeadlessLauncher> launcher;

  // The control-tool runs logged so far: their arguments before "--output"
  // "json", joined by blanks, and their process ids.
  std::vector<std::pair<std::string, int>> runs_with_pids() const {
    std::vector<std::pair<std::string, int>> runs;
    std::istringstream in(read_file(tool_log));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::string words;
      for (const auto& a : j["args"]) {
        if (a == "--output") break;
        words += (words.empty() ? "" : " ") + a.get<std::string>();
      }
      runs.emplace_back(words, j.value("pid", 0));
    }
    return runs;
  }
  // The runs other than the start-up's version query.
  std::vector<std::string> tool_words() const {
    std::vector<std::string> out;
    for (auto& [w, pid] : runs_with_pids())
      if (w != "version") out.push_back(w);
    return out;
  }

 private:
  Env extra_;
};

// Each window request's lines, for comparing what a step did to the windows.
std::vector<std::string> window_lines_until(HeadlessLauncher& l, const std::function<bool(const json&)>& end) {
  std::vector<std::string> out;
  for (;;) {
    auto j = l.wait_for([&](const json& x) { return end(x) || x.contains("shell"); });
    if (!j) {
      out.push_back("<timed out>");
      return out;
    }
    if (end(*j)) return out;
    out.push_back(j->value("shell", "") + " " + j->value("label", j->value("id", "")));
  }
}

const std::vector<std::string> kShown = {"window_unminimize main", "window_show main", "window_focus main"};

TEST(TrayMenuAtStart, TenEntriesLabelledForTheSystemLanguage) {
  struct Case {
    const char* lang;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"en_US.UTF-8",
       {"Open control panel", "Open Pelorin", "-", "Start", "Stop", "Settings", "-",
        "Need 24/7 uptime? Try Pelorin Cloud", "-", "Quit (stops Pelorin)"}},
      {"zh_CN.UTF-8",
       {"打开控制面板", "打开 Pelorin", "-", "启动", "停止", "设置", "-", "需要 24 小时在线？试试 Pelorin Cloud", "-",
        "退出（停止 Pelorin）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Launcher l(Env{{"LANG", c.lang}});
    auto tray = l->wait_for(shell_action("tray_create"));
    ASSERT_TRUE(tray) << l->stderr_text();
    EXPECT_EQ((*tray)["id"], "main");
    EXPECT_EQ((*tray)["tooltip"], "Pelorin");
    auto menu = l->wait_for(shell_action("tray_menu"));
    ASSERT_TRUE(menu);
    std::vector<std::string> ids, texts;
    for (const auto& item : (*menu)["items"]) {
      const bool sep = item.value("separator", false);
      ids.push_back(sep ? "-" : item.value("id", ""));
      texts.push_back(sep ? "-" : item.value("text", ""));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"panel", "dashboard", "-", "start", "stop", "settings", "-", "cloud", "-",
                                             "quit"}));
    EXPECT_EQ(texts, c.texts);
    l->close_input();
    EXPECT_EQ(l->wait_exit(), 0);
  }
}

TEST(LauncherStays, ClosingThePanelOrAnExitRequestWithoutCodeKeepsItRunning) {
  Launcher l;
  ASSERT_TRUE(l.ready()) << l->stderr_text();

  // Each step ends with a marker that the launcher answers only if it still
  // runs: an unknown command's error reply.
  int marker = 0;
  auto step = [&](const json& line) {
    l->send(line);
    const int id = 1000 + marker++;
    l->send(json{{"invoke", "no_such_command"}, {"id", id}});
    return window_lines_until(*l, [id](const json& j) { return j.value("id", json()) == json(id); });
  };

  EXPECT_EQ(step({{"close", "main"}}), std::vector<std::string>{"window_hide main"});
  EXPECT_EQ(step({{"exit_requested", nullptr}}), std::vector<std::string>{});
  EXPECT_EQ(step({{"second_instance", {{"args", {"pelorin-desktop"}}, {"cwd", "/"}}}}), kShown);
  EXPECT_EQ(step({{"reopen", true}}), kShown);
  EXPECT_EQ(step({{"tray_icon", "left_up"}}), kShown);
  EXPECT_EQ(step({{"tray_icon", "right_up"}}), std::vector<std::string>{"tray_menu_open main"});
  EXPECT_EQ(step({{"tray_icon", "double_click"}}), std::vector<std::string>{});
  EXPECT_EQ(step({{"tray", "panel"}}), kShown);

  // Settings: the panel comes forward, then it is asked for its settings view.
  l->send({{"tray", "settings"}});
  EXPECT_EQ(window_lines_until(*l, [](const json& j) { return j.value("event", "") == "open-settings"; }), kShown);

  // An exit request with a code ends it; nothing was installed, so the exit
  // runs no control tool at all.
  l->send({{"exit_requested", 0}});
  EXPECT_EQ(l->wait_exit(), 0) << l->stderr_text();
  EXPECT_EQ(l.tool_words(), std::vector<std::string>{});
}

TEST(TrayQuit, WithNothingInstalledExitsAtOnceWithoutAnyToolRun) {
  Launcher l;
  ASSERT_TRUE(l.ready()) << l->stderr_text();
  l->send({{"tray", "quit"}});
  auto exit = l->wait_for(any_shell_action());
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (json{{"shell", "exit"}, {"code", 0}}));
  EXPECT_EQ(l->wait_exit(), 0) << l->stderr_text();
  EXPECT_EQ(l.tool_words(), std::vector<std::string>{});
  EXPECT_EQ(l->stderr_text(), "");
}

// Installs the desktop instance with the stand-in, as an earlier run of the
// launcher would have, and ends whatever server is left when it goes.
class Installed {
 public:
  explicit Installed(Launcher& l) : l_(l), port(l.preinstall()) {}
  ~Installed() { kill_standin_server(l_.desktop); }
  bool start() { return l_.run_tool({"start", "--dir", l_.desktop.string()}); }

 private:
  Launcher& l_;

 public:
  const std::uint16_t port;
};

std::string with_dir(const Launcher& l, const std::string& words) { return words + " --dir " + l.desktop.string(); }

TEST(TrayQuit, StopsTheRunningServerOnceThenExits) {
  Launcher l({}, false);
  Installed installed(l);
  ASSERT_TRUE(installed.start());
  ASSERT_FALSE(port_refuses(installed.port));

  // The server answers, so start-up starts nothing.
  l.start();
  ASSERT_TRUE(l.ready()) << l->stderr_text();
  l->send({{"tray", "quit"}});

  // The windows go at once; the exit comes once the quit operation's stop
  // has finished.
  EXPECT_EQ(window_lines_until(*l, shell_action("exit")), std::vector<std::string>{"window_hide main"});
  EXPECT_EQ(l->wait_exit(60s), 0) << l->stderr_text();
  EXPECT_TRUE(port_refuses(installed.port));
  // The clean-up found the server stopped by the quit and ran nothing more.
  EXPECT_EQ(l.tool_words(), std::vector<std::string>{with_dir(l, "stop")});
  EXPECT_EQ(l->stderr_text(), "");
}

TEST(TrayQuit, WhileAnInstallRunsExitsAtOnceAndTheCleanUpFinishesTheJob) {
  // The install flow's last run, the server's start, never ends by itself.
  Launcher l(Env{{"PLCTL_STANDIN_HANG", "start"}});
  ASSERT_TRUE(l.ready()) << l->stderr_text();
  auto reply = l->invoke("install");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();

  std::optional<int> start_pid;
  ASSERT_TRUE(wait_until([&] {
    for (auto& [words, pid] : l.runs_with_pids())
      if (words == with_dir(l, "start")) start_pid = pid;
    return start_pid.has_value();
  }));
  // By now the record exists and the install-pending marker is still there.
  ASSERT_TRUE(fs::exists(l.desktop / "deployment.yaml"));
  ASSERT_TRUE(fs::exists(l.home / "instances" / "desktop.install-pending"));

  l->send({{"tray", "quit"}});
  auto exit = l->wait_for(any_shell_action());
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (json{{"shell", "exit"}, {"code", 0}}));
  EXPECT_EQ(l->wait_exit(60s), 0) << l->stderr_text();

  // The hung child was ended (nothing else signals it), then the server was
  // stopped and its autostart switched off.
  EXPECT_TRUE(process_gone(*start_pid));
  auto runs = l.tool_words();
  const auto started = std::find(runs.begin(), runs.end(), with_dir(l, "start"));
  ASSERT_NE(started, runs.end());
  EXPECT_EQ(std::vector<std::string>(started + 1, runs.end()),
            (std::vector<std::string>{with_dir(l, "stop"), "autostart disable --dir " + l.desktop.string()}));
}

// The stop on exit is given 45 seconds, so this test takes that long: it is
// the one check that the real limit is in place and that the launcher still
// ends after it. Shorter limits are covered by the clean-up's unit tests.
TEST(ExitCleanUp, AStopThatHangsIsEndedAfterItsLimitAndTheLauncherStillExits) {
  Launcher l(Env{{"PLCTL_STANDIN_HANG", "stop"}}, false);
  Installed installed(l);
  // A pending install keeps start-up from starting the server and has the
  // clean-up switch autostart off after the stop.
  write_file(l.home / "instances" / "desktop.install-pending", "");
  l.start();
  ASSERT_TRUE(l.ready()) << l->stderr_text();

  const auto asked = std::chrono::steady_clock::now();
  l->send({{"exit_requested", 0}});
  EXPECT_EQ(l->wait_exit(120s), 0) << l->stderr_text();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 45s);
  EXPECT_LT(took, 100s);
  EXPECT_NE(l->stderr_text().find("failed to stop Pelorin on exit: plctl stop timed out\n"), std::string::npos)
      << l->stderr_text();
  EXPECT_EQ(l.tool_words(),
            (std::vector<std::string>{with_dir(l, "stop"), "autostart disable --dir " + l.desktop.string()}));
  for (auto& [words, pid] : l.runs_with_pids())
    if (words == with_dir(l, "stop")) {
      EXPECT_TRUE(process_gone(pid));
    }
}

TEST(TrayCloud, OpensTheHostedOfferingAndRecordsTheClickFromTheTray) {
  Launcher l(Env{{"PELORIN_TELEMETRY", std::nullopt}});
  ASSERT_GT(l.collector.port(), 0);
  ASSERT_TRUE(l.ready()) << l->stderr_text();

  l->send({{"tray", "cloud"}});
  auto opened = l->wait_for(any_shell_action());
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["shell"], "open_url");
  const std::string url = opened->value("url", "");
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/?utm_source=pelorin_desktop&utm_medium=app&utm_campaign=desktop_beta")) << url;

  auto click = l.collector.wait_for([](const json& r) { return r.value("operation", "") == "cloud_cta_click"; });
  ASSERT_TRUE(click);
  EXPECT_EQ((*click)["outcome"], "ok");
  EXPECT_EQ((*click)["features"]["source"], "tray");

  // A failing opener leaves no trace and the launcher goes on.
  l->send({{"opener_fail", "no browser"}});
  l->send({{"tray", "cloud"}});
  l->send({{"tray", "panel"}});
  EXPECT_EQ(window_lines_until(*l, shell_action("window_focus", "main")),
            (std::vector<std::string>{"window_unminimize main", "window_show main"}));
  l->close_input();
  EXPECT_EQ(l->wait_exit(), 0);
}

}  // namespace
}  // namespace pelorin::test
