/*
 * Checks the tray menu's labels and what each menu item or icon click makes the app do. The label
 * tests fix the system language through the environment and compare the built menu as flat
 * strings. The action tests send item ids to on_tray_menu_event and read back the window actions
 * and events that FakeShell recorded. Some items finish before the call returns, while others go
 * through the ordered lane or run as an operation in the background, so those tests drain the lane
 * or poll with a deadline before they compare.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/lifecycle_events.h"
#include "support/fake_shell.h"
#include "support/ordered_lane.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

// The system language as the language check sees it: no locale variables
// besides LANG, and a search path without the system's language query.
struct SystemLanguage {
  // Declared before the variables because path is built from it. It is also destroyed after them,
  // so PATH is restored while the folder still exists.
  TempDir empty_path;
  // LC_ALL and LC_MESSAGES rank above LANG, so a value in the surrounding environment would
  // override the language under test.
  ScopedEnv lang, lc_all, lc_messages, path;
  explicit SystemLanguage(const char* lang_value)
      : lang("LANG", lang_value),
        lc_all("LC_ALL", nullptr),
        lc_messages("LC_MESSAGES", nullptr),
        path("PATH", empty_path.path().c_str()) {}
};

// Flattens a menu so that order, ids, texts and separators can be compared at once: an item
// becomes "id=text", a separator "---".
std::vector<std::string> texts(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.separator ? "---" : e.id + "=" + e.text);
  return out;
}

TEST(TrayLabels, DefaultsFollowTheSystemLanguage) {
  struct Case {
    const char* lang;
    std::vector<std::string> menu;
  };
  const Case cases[] = {
      {"en_US.UTF-8",
       {"panel=Open control panel", "dashboard=Open Pelorin", "---", "start=Start", "stop=Stop", "settings=Settings",
        "---", "cloud=Need 24/7 uptime? Try Pelorin Cloud", "---", "quit=Quit (stops Pelorin)"}},
      {"zh_CN.UTF-8",
       {"panel=打开控制面板", "dashboard=打开 Pelorin", "---", "start=启动", "stop=停止", "settings=设置", "---",
        "cloud=需要 24 小时在线？试试 Pelorin Cloud", "---", "quit=退出（停止 Pelorin）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    SystemLanguage language(c.lang);
    const TrayLabels defaults = default_tray_labels();
    // One label for each item with an id; the three separators have none.
    EXPECT_EQ(defaults.size(), 7u);
    auto menu = build_tray_menu(defaults);
    ASSERT_TRUE(menu) << menu.error();
    EXPECT_EQ(texts(*menu), c.menu);
    // Built from an empty map, the menu is the same.
    auto from_empty = build_tray_menu({});
    ASSERT_TRUE(from_empty);
    EXPECT_EQ(texts(*from_empty), c.menu);
  }
}

TEST(TrayLabels, PanelLabelsWinEvenWhenEmptyAndUnknownKeysAddNothing) {
  SystemLanguage language("en_US.UTF-8");
  // The empty "start" stays empty instead of falling back to the default. "Stop" differs from
  // "stop" in case and so does not match, which leaves the default text. "help" and the empty key
  // name no item and add no entry.
  const TrayLabels panel = {{"panel", "Steuerung öffnen"}, {"start", ""}, {"quit", "Beenden"}, {"help", "Hilfe"},
                            {"Stop", "Anhalten"},          {"", "leer"}};
  auto menu = build_tray_menu(panel);
  ASSERT_TRUE(menu) << menu.error();
  EXPECT_EQ(texts(*menu),
            (std::vector<std::string>{"panel=Steuerung öffnen", "dashboard=Open Pelorin", "---", "start=", "stop=Stop",
                                      "settings=Settings", "---", "cloud=Need 24/7 uptime? Try Pelorin Cloud", "---",
                                      "quit=Beenden"}));
  // An entry has an empty id exactly when it is a separator.
  for (const auto& e : *menu) EXPECT_EQ(e.separator, e.id.empty());
}

// The user's map is asked first, then the defaults, and a key found in neither gives an empty
// text. Presence decides, not content: "start" is in both maps, and the user's empty text beats
// "Start".
TEST(TrayLabels, LabelLookupOrder) {
  const TrayLabels user = {{"start", ""}, {"stop", "Halt"}};
  const TrayLabels defaults = {{"start", "Start"}, {"cloud", "Cloud"}};
  EXPECT_EQ(tray_label(user, defaults, "start"), "");
  EXPECT_EQ(tray_label(user, defaults, "stop"), "Halt");
  EXPECT_EQ(tray_label(user, defaults, "cloud"), "Cloud");
  EXPECT_EQ(tray_label(user, defaults, "quit"), "");
}

class TrayActions : public ::testing::Test {
 protected:
  TempDir home;
  // The order of these members matters: the variables are set before app is built, and shell
  // outlives the app that was given it.
  ScopedEnv pelorin_home{"PELORIN_HOME", home.path().c_str()};
  ScopedEnv telemetry{"PELORIN_TELEMETRY", "0"};
  FakeShell shell;
  App app{shell};

  // The calls that bring the main window forward, in the order expected of them.
  std::vector<std::string> shown_main = {"unminimize main", "show main", "focus main"};

  // The dashboard counts as open from the start, so its menu item has a window to bring forward.
  void SetUp() override { shell.windows = {"main", "dashboard"}; }

  // Writes the marker and the deployment file that make the desktop instance count as installed. A
  // test that does not call this runs with no server installed.
  void install_record() {
    const auto d = home.path() / "instances" / "desktop";
    write_file(d / ".plctl-managed", "");
    write_file(d / "deployment.yaml", "port: 5300\nendpoint: http://127.0.0.1:5300\ncore_version: 1.0.0\n");
  }

  // Waits until the operation that an action started has ended (the tool
  // cannot be found in this test, so every operation fails quickly) and
  // gives its op-finished payload. The status event is the operation's last
  // use of the shell.
  std::optional<std::string> wait_op_end(size_t events_before = 0) {
    std::optional<std::string> finished;
    // A bounded wait: if the operation never ends, the caller gets no value and its assertion
    // fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto events = shell.events();
      // Starts behind the events of earlier operations, which would otherwise be taken for this
      // one's end.
      for (size_t i = events_before; i < events.size(); ++i) {
        if (events[i].name == "op-finished") finished = events[i].payload;
        if (finished && events[i].name == "status") return finished;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

TEST_F(TrayActions, WindowItemsBringThePanelForward) {
  on_tray_menu_event(app, "panel");
  EXPECT_EQ(shell.actions(), shown_main);

  on_tray_menu_event(app, "no-such-item");
  // An unknown id is ignored: the list still holds only the three actions of the panel item.
  EXPECT_EQ(shell.actions(), shown_main);
  EXPECT_TRUE(shell.events().empty());
}

// The dashboard item works on the task runtime: it brings an open dashboard
// forward, and falls back to the panel when the server is not installed.
TEST_F(TrayActions, DashboardItemShowsTheDashboardOrFallsBackToThePanel) {
  // Polls because the item's work runs on another thread. On timeout it returns what there is, so
  // the comparison shows which actions are absent.
  auto wait_actions = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (shell.actions().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return shell.actions();
  };

  on_tray_menu_event(app, "dashboard");
  EXPECT_EQ(wait_actions(3), shown_main);

  install_record();
  on_tray_menu_event(app, "dashboard");
  const auto actions = wait_actions(6);
  // The first three actions belong to the fallback above and are skipped.
  EXPECT_EQ(std::vector<std::string>(actions.begin() + 3, actions.end()),
            (std::vector<std::string>{"unminimize dashboard", "show dashboard", "focus dashboard"}));
}

TEST_F(TrayActions, SettingsShowsThePanelThenAsksItForItsSettingsView) {
  on_tray_menu_event(app, "settings");
  // Read without any wait, so both the window actions and the event must be done by the time the
  // handler returns.
  EXPECT_EQ(shell.actions(), shown_main);
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].name, "open-settings");
  EXPECT_EQ(events[0].payload, "null");
}

TEST_F(TrayActions, StartAndStopRunTheirOperationFromTheTray) {
  struct Case {
    const char* item;
    bool shows_window;
  };
  // Starting brings the panel forward, while stopping leaves the windows alone.
  for (const Case c : {Case{"start", true}, Case{"stop", false}}) {
    SCOPED_TRACE(c.item);
    // Both rounds use the same shell, so each one looks only at what was added after these counts.
    const size_t actions_before = shell.actions().size();
    const size_t events_before = shell.events().size();
    on_tray_menu_event(app, c.item);
    auto finished = wait_op_end(events_before);
    ASSERT_TRUE(finished);
    EXPECT_NE(finished->find(std::string("\"op\":\"") + c.item + "\""), std::string::npos) << *finished;
    const auto actions = shell.actions();
    EXPECT_EQ(std::vector<std::string>(actions.begin() + actions_before, actions.end()),
              c.shows_window ? shown_main : std::vector<std::string>{});
  }
}

TEST_F(TrayActions, StartRefusedWhileBusyStillShowsThePanel) {
  // Stands in for a running operation. The refused start must neither replace this name nor clear
  // it.
  app.state.busy_op.set("install");
  on_tray_menu_event(app, "start");
  EXPECT_EQ(shell.actions(), shown_main);
  EXPECT_EQ(app.state.busy_op.get(), "install");
}

TEST_F(TrayActions, CloudOpensTheHostedOfferingAndSwallowsOpenerFailure) {
  on_tray_menu_event(app, "cloud");
  // The opening goes through the ordered lane, so the lane has to be empty before the actions are
  // read.
  ASSERT_TRUE(drain_ordered_lane());
  const auto actions = shell.actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(actions[0].starts_with("open_url https://")) << actions[0];
  EXPECT_TRUE(actions[0].ends_with("/?utm_source=pelorin_desktop&utm_medium=app&utm_campaign=desktop_beta"))
      << actions[0];

  // Makes the shell's opening fail. The count below stays at 1: the failure adds no action, and
  // the panel is not shown in its place.
  shell.fail_with = "no browser";
  on_tray_menu_event(app, "cloud");
  ASSERT_TRUE(drain_ordered_lane());
  EXPECT_EQ(shell.actions().size(), 1u);
}

TEST_F(TrayActions, QuitWithNothingInstalledExitsAtOnce) {
  on_tray_menu_event(app, "quit");
  ASSERT_TRUE(drain_ordered_lane());
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"exit 0"});
  // No quit operation was started, since without a record there is nothing to stop first.
  EXPECT_FALSE(app.state.busy_op.get());
}

TEST_F(TrayActions, QuitWhileAnotherOperationRunsExitsAtOnce) {
  // With this record a quit would normally run as an operation. The busy state takes precedence,
  // and the app exits without waiting for the install.
  install_record();
  app.state.busy_op.set("install");
  on_tray_menu_event(app, "quit");
  ASSERT_TRUE(drain_ordered_lane());
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"exit 0"});
  EXPECT_EQ(app.state.busy_op.get(), "install");
}

TEST_F(TrayActions, QuitWithARecordHidesEverythingAndLeavesTheExitToTheOperation) {
  install_record();
  // A pending install does not matter here.
  write_file(home.path() / "instances" / "desktop.install-pending", "");
  on_tray_menu_event(app, "quit");
  auto finished = wait_op_end();
  ASSERT_TRUE(finished);
  EXPECT_NE(finished->find("\"op\":\"quit\""), std::string::npos) << *finished;
  // The quit operation requests the exit at its end, whatever the stop gave.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (shell.actions().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The task may ask for the exit before the hide here returns; a real shell
  // handles that request on this thread, after the hide.
  auto actions = shell.actions();
  // Sorting removes the order of arrival, which is why the expected list is alphabetical.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"exit 0", "hide dashboard", "hide main"}));
}

TEST_F(TrayActions, OnlyAReleasedLeftClickShowsThePanel) {
  const std::pair<TrayIconEvent, bool> cases[] = {
      {TrayIconEvent::LeftUp, true},       {TrayIconEvent::LeftDown, false}, {TrayIconEvent::RightUp, false},
      {TrayIconEvent::DoubleClick, false}, {TrayIconEvent::Enter, false},    {TrayIconEvent::Move, false},
      {TrayIconEvent::Leave, false},
  };
  for (const auto& [event, shows] : cases) {
    // A new shell and app for each event, so actions from the previous one cannot be counted
    // again.
    FakeShell fresh;
    App a{fresh};
    on_tray_icon_event(a, event);
    EXPECT_EQ(fresh.actions(), shows ? shown_main : std::vector<std::string>{}) << static_cast<int>(event);
  }
}

}  // namespace
}  // namespace pelorin::test
