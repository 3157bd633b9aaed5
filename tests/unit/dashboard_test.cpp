/*
 * Opens the dashboard window against a fake shell, a fake broker and a loopback server that
 * collects usage records. The fixture points the environment at temporary directories and at that
 * server before it builds the App, so a test only installs an instance and picks the broker's
 * replies. show_or_create_dashboard leaves sign-in and window building to a background task, so
 * its tests poll with wait_until, while create_dashboard_window and complete_dashboard_sign_in are
 * called directly and checked as soon as they return. The login flags outlive a test, so the
 * fixture's destructor resets them.
 */
#include "app/dashboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "session/credentials.h"
#include "session/sign_in.h"
#include "support/fake_broker.h"
#include "support/fake_shell.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeBroker;
using test::FakeShell;
using test::ScopedEnv;
using test::TempDir;

// Tests the condition before the clock, so a condition that already holds returns true without a
// sleep. The limit only ends the polling between calls to done; it cannot interrupt a call that
// blocks.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Compares whole strings, so an action must be given with its target, as in "focus dashboard".
bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Records the usage records posted to it.
class Collector {
 public:
  Collector() {
    server_.server().Post("/t", [this](const httplib::Request& req, httplib::Response&) {
      // The handler runs on a server thread while the test thread reads the records, so both sides
      // take the mutex.
      std::lock_guard lock(mutex_);
      // With exceptions turned off, a malformed body becomes a discarded JSON value. It is still
      // stored, so it counts as a record and then fails the field checks.
      records_.push_back(nlohmann::json::parse(req.body, nullptr, false));
    });
    // The route is registered before the server starts, so the first request already finds its
    // handler.
    server_.start();
  }
  std::string url() const { return server_.base() + "/t"; }
  // Returns a copy made under the lock, so a test can index the result while further records
  // arrive.
  std::vector<nlohmann::json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> records_;
  // Declared last so that it is destroyed first, while the mutex and the list that its handler
  // uses still exist.
  test::LoopbackServer server_;
};

class Dashboard : public ::testing::Test {
 protected:
  Dashboard() { shell.data_dir = data_.path(); }
  ~Dashboard() override {
    // Every task a test starts has ended before the test returns; the flags
    // are process-wide.
    LOGIN_RUNNING = false;
    LOGIN_CANCELLED = false;
  }

  // Writes the two files that make an instance count as installed: the empty management marker and
  // the record. The endpoint goes in as given, which lets tests pass trailing slashes.
  void install(const std::string& endpoint) {
    test::write_file(home_ / "instances/desktop/.plctl-managed", "");
    test::write_file(home_ / "instances/desktop/deployment.yaml",
                     "port: 5300\nendpoint: \"" + endpoint + "\"\ncore_version: \"2.0.1\"\n");
  }
  // Looks for a local file instead of asking the collector, so a test can check right after the
  // call, and can also check that nothing was sent without waiting for a timeout.
  bool usage_event_sent() { return fs::exists(data_ / "telemetry.json"); }
  std::vector<WindowSpec> windows_made() { return shell.created_windows(); }
  // The address a signed-in window loads: signed_in("one-time") is the broker's base followed by
  // "/auth/launcher?code=one-time".
  std::string signed_in(const std::string& code) { return broker.base() + "/auth/launcher?code=" + code; }

  // Captures only what is written before run returns, so it suits functions that do their work in
  // the call and not those that leave it to a task.
  std::string capture_stderr(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
  }

  // Declaration order matters from here on: the directories and the collector come first because
  // the environment entries below take their paths and address, and app comes last so that the
  // environment is already in place when it is built.
  TempDir home_, data_;
  Collector collector;
  ScopedEnv home_env{"PELORIN_HOME", home_.path().c_str()};
  ScopedEnv telemetry_on{"PELORIN_TELEMETRY", nullptr};
  ScopedEnv telemetry_url{"PELORIN_DESKTOP_TELEMETRY_URL", collector.url().c_str()};
  ScopedEnv locale{"LC_ALL", "en_US.UTF-8"};
  FakeBroker broker;
  FakeShell shell;
  App app{shell};
};

TEST_F(Dashboard, NotInstalledAnswersSoAndSendsNothing) {
  EXPECT_EQ(show_or_create_dashboard(app, std::nullopt), Status_(fail("Pelorin is not installed")));
  EXPECT_FALSE(usage_event_sent());
  // The refusal comes before any window call, so the caller is left to decide what to show
  // instead.
  EXPECT_TRUE(shell.actions().empty());

  // Half installed counts as not installed.
  install(broker.base());
  test::write_file(home_ / "instances/desktop.install-pending", "");
  EXPECT_EQ(show_or_create_dashboard(app, std::nullopt), Status_(fail("Pelorin is not installed")));
  EXPECT_FALSE(usage_event_sent());
}

TEST_F(Dashboard, AnOpenWindowIsBroughtForwardWithoutASignIn) {
  install(broker.base());
  shell.windows.push_back("dashboard");
  ASSERT_TRUE(show_or_create_dashboard(app, std::string("tray-test")));
  // The order is part of the check: the window is restored and shown before it is given the focus.
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"unminimize dashboard", "show dashboard", "focus dashboard"}));
  EXPECT_TRUE(broker.requests().empty());

  ASSERT_TRUE(wait_until([&] { return !collector.records().empty(); }));
  const auto record = collector.records().at(0);
  EXPECT_EQ(record["operation"], "open_dashboard");
  EXPECT_EQ(record["outcome"], "ok");
  // No window is built on this path, and the record carries a duration of 0 for it. The source is
  // the string passed by the caller.
  EXPECT_EQ(record["duration_ms"], 0);
  EXPECT_EQ(record["error"], "");
  EXPECT_EQ(record["features"]["source"], "tray-test");
}

TEST_F(Dashboard, AFailureToShowTheOpenWindowIsTheAnswer) {
  install(broker.base());
  shell.windows.push_back("dashboard");
  shell.fail_with = "window is gone";
  EXPECT_EQ(show_or_create_dashboard(app, std::nullopt), Status_(fail("window is gone")));
  // The event is recorded even though the call fails, so usage counts requests to open and not
  // successes.
  EXPECT_TRUE(usage_event_sent());
}

TEST_F(Dashboard, WhileASignInWaitsOpeningOnlyCounts) {
  install(broker.base());
  // Stands in for a sign-in in progress. The call must still report success, because that sign-in
  // will bring the window itself.
  LOGIN_RUNNING = true;
  ASSERT_TRUE(show_or_create_dashboard(app, std::nullopt));
  EXPECT_TRUE(usage_event_sent());
  // Had a window task been started, it would have asked the broker or built a
  // window by now; neither may happen.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shell.actions().empty());
  EXPECT_TRUE(broker.requests().empty());
  // The missing launcher key is one more sign that no window task got as far as preparing a
  // session.
  EXPECT_FALSE(fs::exists(home_ / "instances/desktop/data/desktop-launcher.key"));
}

TEST_F(Dashboard, OpensTheWindowSignedInWithTheStoredSession) {
  // The trailing slash must be dropped before the path is added, or the address checked below
  // would hold "//auth/launcher".
  install(broker.base() + "/");
  save_account_session(shell, std::string("stored"));
  ASSERT_TRUE(show_or_create_dashboard(app, std::nullopt));
  // The window is built by a task, so the call above returns before the window is certain to
  // exist.
  ASSERT_TRUE(wait_until([&] { return !windows_made().empty(); }));

  const WindowSpec spec = windows_made().at(0);
  EXPECT_EQ(spec.label, "dashboard");
  EXPECT_EQ(spec.url, signed_in("one-time"));
  EXPECT_EQ(spec.title, "Pelorin");
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.height, 820);
  EXPECT_EQ(spec.min_width, 900);
  EXPECT_EQ(spec.min_height, 600);
  EXPECT_TRUE(spec.center);
  // The page learns the launcher's version from a frozen object, which its own scripts cannot
  // change.
  EXPECT_NE(spec.init_script.find(R"(Object.freeze({"version":"0.1.0-beta.2"}))"), std::string::npos);
  ASSERT_TRUE(spec.on_navigation);
  // The navigation hook lets the window stay on its own server and turns down a file address.
  EXPECT_TRUE(spec.on_navigation(broker.base() + "/apps", true));
  EXPECT_FALSE(spec.on_navigation("file:///etc/passwd", true));

  ASSERT_TRUE(wait_until([&] { return !collector.records().empty(); }));
  // Without a source from the caller, the record says "panel".
  EXPECT_EQ(collector.records().at(0)["features"]["source"], "panel");
}

TEST_F(Dashboard, OpensTheWindowAfterTheHandoff) {
  install(broker.base());
  ASSERT_TRUE(show_or_create_dashboard(app, std::nullopt));
  // No session is stored here, so the task goes through the browser. The window comes at the end
  // of that, which is why the browser call and both events can be read below without more waiting.
  ASSERT_TRUE(wait_until([&] { return !windows_made().empty(); }));
  EXPECT_EQ(windows_made().at(0).url, signed_in("one-time"));
  EXPECT_TRUE(has(shell.actions(), std::string("open_url ") + FakeBroker::kAuthorizeUrl));
  std::vector<std::string> phases;
  for (const auto& e : shell.events()) phases.push_back(nlohmann::json::parse(e.payload)["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"waiting", "done"}));
}

TEST_F(Dashboard, AFailedSignInStillOpensThePlainServer) {
  install(broker.base() + "//");
  // A 404 to the first poll ends the sign-in without a session. The window must then open on the
  // bare endpoint, with both trailing slashes removed.
  broker.set_polls({{404, ""}});
  create_dashboard_window(app, broker.base() + "//");
  ASSERT_EQ(windows_made().size(), 1u);
  EXPECT_EQ(windows_made()[0].url, broker.base());
}

TEST_F(Dashboard, WindowTaskErrorsGoToStandardErrorOnly) {
  save_account_session(shell, std::string("stored"));  // no browser involved

  // An endpoint that is no absolute address: no window, one line.
  std::string err = capture_stderr([&] { create_dashboard_window(app, "127.0.0.1:5300"); });
  // A position of 0 from rfind means the text starts with this prefix. The reason after it is left
  // open, and the next check holds it to one line.
  EXPECT_EQ(err.rfind("failed to open the Pelorin window: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(windows_made().empty());

  // The shell refuses to build it.
  shell.fail_with = "no display";
  err = capture_stderr([&] { create_dashboard_window(app, broker.base()); });
  EXPECT_EQ(err, "failed to open the Pelorin window: no display\n");
  EXPECT_TRUE(windows_made().empty());

  // Another open won the race and its window cannot take the focus.
  shell.windows.push_back("dashboard");
  // The shell still fails with the same text, but the failure now comes from bringing the existing
  // window forward and not from building one.
  err = capture_stderr([&] { create_dashboard_window(app, broker.base()); });
  EXPECT_EQ(err, "failed to open the Pelorin window: no display\n");
  shell.fail_with.reset();
  err = capture_stderr([&] { create_dashboard_window(app, broker.base()); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(windows_made().empty());  // never a second window
  EXPECT_TRUE(has(shell.actions(), "focus dashboard"));
}

TEST_F(Dashboard, TheTrayShowsTheMainWindowWhenItCannotOpen) {
  open_dashboard_from_tray(app);  // not installed
  // With nothing installed the dashboard cannot open, so the tray falls back to the main window
  // instead of doing nothing visible.
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));

  install(broker.base());
  // A second shell starts with an empty action list, so the exact comparison below is not
  // disturbed by the main window's actions above.
  FakeShell quiet;
  App other(quiet);
  quiet.data_dir = data_.path();
  quiet.windows.push_back("dashboard");
  open_dashboard_from_tray(other);
  EXPECT_EQ(quiet.actions(), (std::vector<std::string>{"unminimize dashboard", "show dashboard", "focus dashboard"}));
  ASSERT_TRUE(wait_until([&] { return !collector.records().empty(); }));
  EXPECT_EQ(collector.records().at(0)["features"]["source"], "tray");
}

TEST_F(Dashboard, TheDashboardsOwnSignInRequestRunsTheHandoffAndLoadsTheResult) {
  install(broker.base());
  save_account_session(shell, std::string("stored"));
  create_dashboard_window(app, broker.base());
  ASSERT_EQ(windows_made().size(), 1u);
  const WindowSpec spec = windows_made()[0];

  // Changes the code the broker hands out, so the address after the handoff can be told from the
  // first one, which used "one-time".
  broker.set_session(FakeBroker::session_code("after-handoff"));
  const std::string request =
      "https://account.pelorin.example/authorize?redirect_uri=" + broker.base() + "/auth/space/callback";
  // The hook answers false to keep the window from loading the account page, and starts the
  // handoff in its place.
  EXPECT_FALSE(spec.on_navigation(request, true));
  const std::string navigate = "navigate dashboard " + signed_in("after-handoff");
  // Focus is the last step of the handoff, so once it is recorded the navigation and the other
  // steps are recorded too.
  ASSERT_TRUE(wait_until([&] { return has(shell.actions(), "focus dashboard"); }));

  const auto actions = shell.actions();
  const auto at = std::find(actions.begin(), actions.end(), navigate);
  ASSERT_NE(at, actions.end());
  // Compares everything from the navigation to the end, which shows that the new page is loaded
  // before the window comes forward and that nothing follows the focus.
  EXPECT_EQ(std::vector<std::string>(at, actions.end()),
            (std::vector<std::string>{navigate, "unminimize dashboard", "show dashboard", "focus dashboard"}));
  EXPECT_FALSE(has(actions, "open_url " + request));  // the page's own request never reaches the browser
  // The stored session was skipped: the handoff's token made the session.
  auto sessions = broker.requests_to("/api/v1/user/launcher-session");
  // The first request came from opening the window with the stored session, the second from the
  // handoff.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].authorization, "Bearer account-token");
}

TEST_F(Dashboard, ACancelledOrPointlessCompletionOnlyBringsTheWindowForward) {
  install(broker.base());
  shell.windows.push_back("dashboard");
  broker.set_polls({{200, R"({"data":{"status":"failed","error":{"msg":"cancelled"}}})"}});
  // The browser was opened and the poll then reported a cancelled sign-in. The window comes
  // forward with no navigate action, so it keeps the page it had.
  complete_dashboard_sign_in(app, broker.base());
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"open_url " + std::string(FakeBroker::kAuthorizeUrl),
                                                       "unminimize dashboard", "show dashboard", "focus dashboard"}));

  // The window was closed meanwhile: nothing is touched.
  FakeShell closed;
  closed.data_dir = data_.path();
  closed.windows.clear();
  App gone(closed);
  // This sign-in completes, so it is the absent window, not a failure, that leaves opening the
  // browser as the only action.
  broker.set_polls({FakeBroker::completed("t")});
  complete_dashboard_sign_in(gone, broker.base());
  EXPECT_EQ(closed.actions(), std::vector<std::string>{"open_url " + std::string(FakeBroker::kAuthorizeUrl)});
}

}  // namespace
}  // namespace pelorin
