#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/collector.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
namespace fs = std::filesystem;

extern "C" char** environ;

// Runs the control-tool stand-in directly, as a user would, with the given
// home; its output is not needed.
int run_tool(const fs::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), build_path("plctl"));
  args.insert(args.end(), {"--output", "json"});
  std::vector<std::string> env_text = {"PELORIN_HOME=" + home.string()};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("PELORIN_HOME=") && !std::string_view(*e).starts_with("PLCTL_"))
      env_text.push_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool port_refuses(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  close(fd);
  return refused;
}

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
class Launcher {
 public:
  explicit Launcher(Env extra = {}, bool start_now = true) : extra_(std::move(extra)) {
    if (start_now) start();
  }
  void start() {
    Env env = {{"PELORIN_HOME", home().string()},
               {"XDG_DATA_HOME", (dir / "data").string()},
               {"PELORIN_TELEMETRY", "0"},
               {"PLCTL_STANDIN_LOG", tool_log().string()},
               {"LANG", "en_US.UTF-8"},
               {"LC_ALL", std::nullopt},
               {"LC_MESSAGES", std::nullopt}};
    for (auto& [k, v] : extra_) env[k] = v;
    launcher.emplace(env);
  }
  bool ready() {
    return launcher->wait_for([](const json& j) { return j.value("ready", false); }).has_value();
  }
  HeadlessLauncher& operator*() { return *launcher; }
  HeadlessLauncher* operator->() { return &*launcher; }

  TempDir dir;
  std::optional<HeadlessLauncher> launcher;

  std::filesystem::path tool_log() const { return dir / "plctl.log"; }
  fs::path home() const { return dir / "home"; }
  fs::path instance() const { return dir / "home" / "instances" / "desktop"; }
  // The control-tool runs logged so far: their arguments before "--output"
  // "json", joined by blanks, and their process ids.
  std::vector<std::pair<std::string, int>> tool_runs() const {
    std::vector<std::pair<std::string, int>> runs;
    std::istringstream in(read_file(tool_log()));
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
    for (auto& [w, pid] : tool_runs())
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
    EXPECT_EQ(ids, (std::vector<std::string>{"panel", "dashboard", "-", "start", "stop", "settings", "-", "cloud",
                                             "-", "quit"}));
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
// launcher would have, and stops whatever server is left when it goes.
class Installed {
 public:
  explicit Installed(Launcher& l) : l_(l), port(free_port()) {
    const int installed =
        run_tool(l.home(), {"install", "--dir", l.instance().string(), "--driver", "native", "--name", "desktop",
                            "--yes", "--port", std::to_string(port), "--plugin-debug-port",
                            std::to_string(free_port()), "--verbose"});
    EXPECT_EQ(installed, 0);
  }
  ~Installed() { run_tool(l_.home(), {"stop", "--dir", l_.instance().string()}); }
  bool start() { return run_tool(l_.home(), {"start", "--dir", l_.instance().string()}) == 0; }

 private:
  Launcher& l_;

 public:
  const std::uint16_t port;
};

std::string with_dir(const Launcher& l, const std::string& words) { return words + " --dir " + l.instance().string(); }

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
    for (auto& [words, pid] : l.tool_runs())
      if (words == with_dir(l, "start")) start_pid = pid;
    return start_pid.has_value();
  }));
  // By now the record exists and the install-pending marker is still there.
  ASSERT_TRUE(fs::exists(l.instance() / "deployment.yaml"));
  ASSERT_TRUE(fs::exists(l.home() / "instances" / "desktop.install-pending"));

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
            (std::vector<std::string>{with_dir(l, "stop"), "autostart disable --dir " + l.instance().string()}));
}

// The stop on exit is given 45 seconds, so this test takes that long: it is
// the one check that the real limit is in place and that the launcher still
// ends after it. Shorter limits are covered by the clean-up's unit tests.
TEST(ExitCleanUp, AStopThatHangsIsEndedAfterItsLimitAndTheLauncherStillExits) {
  Launcher l(Env{{"PLCTL_STANDIN_HANG", "stop"}}, false);
  Installed installed(l);
  // A pending install keeps start-up from starting the server and has the
  // clean-up switch autostart off after the stop.
  write_file(l.home() / "instances" / "desktop.install-pending", "");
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
  EXPECT_EQ(l.tool_words(), (std::vector<std::string>{with_dir(l, "stop"),
                                                      "autostart disable --dir " + l.instance().string()}));
  for (auto& [words, pid] : l.tool_runs())
    if (words == with_dir(l, "stop")) {
      EXPECT_TRUE(process_gone(pid));
    }
}

TEST(TrayCloud, OpensTheHostedOfferingAndRecordsTheClickFromTheTray) {
  TempDir collected;
  Collector collector(collected / "posts");
  ASSERT_GT(collector.port(), 0);
  Launcher l(Env{{"PELORIN_TELEMETRY", std::nullopt}, {"PELORIN_DESKTOP_TELEMETRY_URL", collector.url()}});
  ASSERT_TRUE(l.ready()) << l->stderr_text();

  l->send({{"tray", "cloud"}});
  auto opened = l->wait_for(any_shell_action());
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["shell"], "open_url");
  const std::string url = opened->value("url", "");
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/?utm_source=pelorin_desktop&utm_medium=app&utm_campaign=desktop_beta")) << url;

  auto click = collector.wait_for([](const json& r) { return r.value("operation", "") == "cloud_cta_click"; });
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
