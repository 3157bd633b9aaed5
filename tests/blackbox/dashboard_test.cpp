// The dashboard window and the account sign-in through the headless launcher,
// with the stand-in control tool and server (whose broker plays the account
// service) and the telemetry collector.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/blackbox.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The event test has to come first: `[]` on a const json object must not be used with a missing
// key, so the payload is touched only once the line is known to be a desktop-login event.
bool is_login(const json& j, const std::string& phase) {
  return is_event(j, "desktop-login") && j["payload"].value("phase", "") == phase;
}

// Gives 0 when stat fails, so a missing file fails the comparison with 0600 without a check of its
// own.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Shared steps for the dashboard tests: choosing how the sign-in behaves, bringing a server up
// through the panel's own command and asking the launcher whether the window may load an address.
class DashboardWindow : public BlackBoxTest {
 protected:
  // With true the sign-in completes unaided, as the first test expects; with false it stays
  // waiting, which gives the second test something to cancel.
  Env env_for(bool auto_authorize) const {
    return env({{"PELORIN_STANDIN_AUTO_AUTHORIZE", auto_authorize ? std::optional<std::string>("1") : std::nullopt}});
  }

  // Installs through the panel's command and waits until the server runs;
  // gives its endpoint.
  static std::string install_and_run(HeadlessLauncher& l) {
    // The ASSERT_ macros return nothing and so cannot be used in a function that gives a text.
    // Trouble is signalled by an empty endpoint instead, which both tests assert against before
    // going on.
    if (!wait_ready(l)) return {};
    EXPECT_TRUE(l.invoke("install")["ok"].is_null());
    // The null answer above does not tell how the install ended; that comes with the op-finished
    // event, whose `ok` is tested next.
    auto done = l.wait_for(
        [](const json& j) { return is_event(j, "op-finished") && j["payload"].value("op", "") == "install"; }, 120s);
    if (!done || (*done)["payload"]["ok"] != true) {
      ADD_FAILURE() << "the install failed: " << (done ? (*done)["payload"].dump() : "no answer") << "\n"
                    << l.stderr_text();
      return {};
    }
    const json s = wait_phase(l, "running", 120s);
    // An endpoint that is absent or not a string becomes an empty text, so the caller stops there.
    return s.value("endpoint", json()).is_string() ? s["endpoint"].get<std::string>() : std::string();
  }

  // Answers are matched by address. When none comes the result is a null json, whose "allow" is
  // null too and equals neither true nor false, so either expectation fails.
  static json navigate(HeadlessLauncher& l, const std::string& url, bool by_user = true) {
    l.send({{"navigate", url}, {"by_user", by_user}});
    auto answer = l.wait_for([&](const json& j) { return j.value("navigation", "") == url; });
    return answer ? *answer : json();
  }

  fs::path session_file = tmp / "data" / "app.pelorin.desktop" / "account-session.json";
};

// Takes one launcher through install, sign-in, navigation, refocus and reopening. The steps build
// on each other: the reopening at the end relies on the session the first sign-in stored, so they
// cannot be reordered freely.
TEST_F(DashboardWindow, OpensSignedInKeepsToTheServerAndReusesTheSession) {
  HeadlessLauncher launcher(env_for(true));
  const std::string endpoint = install_and_run(launcher);
  ASSERT_FALSE(endpoint.empty());
  // Trailing slashes are dropped so that paths can be appended with exactly one; otherwise "/"
  // followed by "/authorize?" would give "//authorize?" and the prefix tests would miss.
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();

  EXPECT_TRUE(launcher.invoke("open_dashboard")["ok"].is_null());
  ASSERT_TRUE(launcher.wait_for([](const json& j) { return is_login(j, "waiting"); }, 30s)) << launcher.stderr_text();
  ASSERT_TRUE(launcher.wait_for([](const json& j) { return is_login(j, "done"); }, 30s)) << launcher.stderr_text();
  auto made = launcher.wait_for([](const json& j) { return is_shell(j, "window_create"); }, 30s);
  ASSERT_TRUE(made) << launcher.stderr_text();
  EXPECT_EQ((*made)["label"], "dashboard");
  // rfind from position 0 is a prefix test. The code that follows differs from one sign-in to the
  // next, so its value is left unchecked.
  EXPECT_EQ((*made)["url"].get<std::string>().rfind(base + "/auth/launcher?code=", 0), 0u) << *made;
  EXPECT_EQ((*made)["title"], "Pelorin");
  EXPECT_EQ((*made)["width"], 1280);
  EXPECT_EQ((*made)["height"], 820);
  EXPECT_EQ((*made)["min_width"], 900);
  EXPECT_EQ((*made)["min_height"], 600);
  EXPECT_EQ((*made)["center"], true);
  EXPECT_NE((*made)["init_script"].get<std::string>().find("__PELORIN_DESKTOP__"), std::string::npos);

  // The browser was given the sign-in page of the server's broker.
  bool opened_authorize = false;
  // Looks through the lines already received instead of waiting, because the browser has to be
  // opened before the window awaited above can appear.
  for (const json& line : launcher.lines())
    if (is_shell(line, "open_url") && line["url"].get<std::string>().rfind(base + "/authorize?", 0) == 0)
      opened_authorize = true;
  EXPECT_TRUE(opened_authorize);

  // Credentials are private files.
  EXPECT_EQ(mode_of(session_file), 0600u);
  EXPECT_EQ(mode_of(desktop / "data" / "desktop-launcher.key"), 0600u);

  // Records are posted in the background, so the collector is waited on. The command was sent
  // without a `source`, and the record is expected to name the panel.
  auto record = collector.wait_for([](const json& r) { return r.value("operation", "") == "open_dashboard"; });
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["features"]["source"], "panel");

  // The guard.
  EXPECT_EQ(navigate(launcher, base + "/about")["allow"], true);
  EXPECT_EQ(navigate(launcher, "about:blank")["allow"], true);
  // A user's click that leads to another host is refused in the window but not lost: the browser
  // gets it, as the scan below confirms.
  EXPECT_EQ(navigate(launcher, "https://docs.pelorin.example/start")["allow"], false);
  bool opened_docs = false;  // handed to the browser before the answer
  for (const json& line : launcher.lines())
    opened_docs = opened_docs || (is_shell(line, "open_url") && line["url"] == "https://docs.pelorin.example/start");
  EXPECT_TRUE(opened_docs);
  // Refused although `by_user` is true here, so a user action alone does not get an address into
  // the window.
  EXPECT_EQ(navigate(launcher, "file:///etc/passwd")["allow"], false);
  // An embedded frame's load starts with no user action: it stays out and
  // opens nothing.
  EXPECT_EQ(navigate(launcher, "https://video.example/embed/1", false)["allow"], false);
  // An opening is listed before the navigation answer, as the docs address showed, so its absence
  // can be tested at once without a further wait.
  for (const json& line : launcher.lines())
    EXPECT_FALSE(is_shell(line, "open_url") && line["url"] == "https://video.example/embed/1") << line;

  // A second open only brings the window forward.
  EXPECT_TRUE(launcher.invoke("open_dashboard", {{"source", "tray"}})["ok"].is_null());
  EXPECT_TRUE(
      launcher.wait_for([](const json& j) { return is_shell(j, "window_focus") && j["label"] == "dashboard"; }));

  // Closed and opened again: the stored session signs in without the browser.
  launcher.send({{"close", "dashboard"}});
  // The close must be seen before the next open, which could otherwise still find the window and
  // only focus it.
  ASSERT_TRUE(launcher.wait_for([](const json& j) { return is_shell(j, "window_close"); }));
  EXPECT_TRUE(launcher.invoke("open_dashboard")["ok"].is_null());
  made = launcher.wait_for([](const json& j) { return is_shell(j, "window_create"); }, 30s);
  ASSERT_TRUE(made) << launcher.stderr_text();
  EXPECT_EQ((*made)["url"].get<std::string>().rfind(base + "/auth/launcher?code=", 0), 0u) << *made;
  // Counts over the whole run: the first sign-in accounts for one "waiting", so a total of 2 would
  // mean that the reopening had asked for the browser again.
  int waits = 0;
  for (const json& line : launcher.lines()) waits += is_login(line, "waiting");
  EXPECT_EQ(waits, 1);

  // Nothing secret reaches the standard error stream.
  const std::string key = read_file(desktop / "data" / "desktop-launcher.key");
  // Checked before the search, since a missing or truncated key would make the test on the error
  // stream say nothing about the real one.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(launcher.stderr_text().find(key), std::string::npos);

  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(60s), 0);
}

// Covers the sign-in that is given up: the dashboard still opens, but at the server's plain
// address and with no session stored.
TEST_F(DashboardWindow, CancellingTheWaitOpensThePlainServer) {
  HeadlessLauncher launcher(env_for(false));
  const std::string endpoint = install_and_run(launcher);
  ASSERT_FALSE(endpoint.empty());
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();

  EXPECT_TRUE(launcher.invoke("open_dashboard")["ok"].is_null());
  // Cancelling makes sense only once the sign-in is known to be waiting; sent earlier, it might
  // find nothing to cancel.
  ASSERT_TRUE(launcher.wait_for([](const json& j) { return is_login(j, "waiting"); }, 30s)) << launcher.stderr_text();
  // While the user is in the browser, opening again changes nothing.
  EXPECT_TRUE(launcher.invoke("open_dashboard")["ok"].is_null());
  EXPECT_TRUE(launcher.invoke("cancel_login")["ok"].is_null());
  auto cancelled = launcher.wait_for([](const json& j) { return is_login(j, "cancelled"); }, 30s);
  ASSERT_TRUE(cancelled) << launcher.stderr_text();
  // nlohmann::json keeps object keys sorted, so the exact text does not depend on the order of
  // insertion, and comparing it whole also rules out extra members such as an account name.
  EXPECT_EQ((*cancelled)["payload"].dump(), R"({"error":"cancelled","phase":"cancelled"})");
  auto made = launcher.wait_for([](const json& j) { return is_shell(j, "window_create"); }, 30s);
  ASSERT_TRUE(made) << launcher.stderr_text();
  // Compared whole, not by prefix: a sign-in code in the address would fail here.
  EXPECT_EQ((*made)["url"], base);
  EXPECT_FALSE(fs::exists(session_file));

  int created = 0;
  // Two opens were sent, one of them during the wait, yet a single dashboard window may result.
  for (const json& line : launcher.lines()) created += is_shell(line, "window_create") && line["label"] == "dashboard";
  EXPECT_EQ(created, 1);

  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(60s), 0);
}

}  // namespace
}  // namespace pelorin::test
