/*
 * Checks how a dashboard address is turned into a signed-in one, using a fake broker and a fake
 * shell. A stored session token is first exchanged for a one-time code. If there is none, it is
 * rejected, or the caller forces it, a handoff follows: ask for a sign-in page, open it, poll
 * until a token arrives, store the token and exchange it. Failures fall back to the plain base
 * address, and the handoff reports its progress as shell events. LOGIN_RUNNING and LOGIN_CANCELLED
 * are shared by the whole process, so the fixture resets them after each test.
 */
#include "session/sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "session/credentials.h"
#include "support/fake_broker.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeBroker;
using test::FakeShell;
using test::TempDir;
using Reply = FakeBroker::Reply;

// A short pause between polls, so tests that need several polls still finish quickly.
constexpr auto kFastPolls = 20ms;
constexpr const char* kPoll = "/api/v1/user/space/handoff/poll";
constexpr const char* kAuthorize = "/api/v1/user/space/authorize-url";
constexpr const char* kSession = "/api/v1/user/launcher-session";

// One progress event. The error is kept as JSON because it can be null as well as text, and an
// empty text must stay distinct from null.
struct Phase {
  std::string phase;
  nlohmann::json error;
  bool operator==(const Phase&) const = default;
};
// GoogleTest finds this through the type's namespace and uses it to print phases when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const Phase& p) { return os << p.phase << " " << p.error.dump(); }

class SignIn : public ::testing::Test {
 protected:
  SignIn() : env_("PELORIN_HOME", home_.path().c_str()) { shell.data_dir = data_.path(); }
  // Both flags outlive the fixture. A test that leaves one set, as the one that fakes another
  // running flow does, would otherwise change the next test.
  ~SignIn() override {
    LOGIN_RUNNING = false;
    LOGIN_CANCELLED = false;
  }

  // An empty endpoint stands for the broker's own address; tests pass one to add trailing slashes
  // or to aim at a dead port.
  std::string resolve(bool force, const std::string& endpoint = "") {
    return resolve_dashboard_url(shell, endpoint.empty() ? broker.base() : endpoint, force, kFastPolls);
  }

  std::vector<Phase> phases() {
    std::vector<Phase> out;
    for (const auto& e : shell.events()) {
      if (e.name != "desktop-login") continue;
      EXPECT_EQ(e.target, "all");
      const auto payload = nlohmann::json::parse(e.payload);
      // Searches the raw text because parsing would lose the member order. Position 1 is right
      // after the opening brace.
      EXPECT_EQ(e.payload.find("\"error\""), 1u) << "error comes first: " << e.payload;
      out.push_back({payload.at("phase").get<std::string>(), payload.at("error")});
    }
    return out;
  }

  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& a : shell.actions())
      if (a.rfind("open_url ", 0) == 0) out.push_back(a.substr(9));
    return out;
  }

  void store_token(const std::string& token) { save_account_session(shell, token); }
  fs::path session_file() { return data_.path() / "account-session.json"; }
  std::string key() { return test::read_file(home_ / "instances/desktop/data/desktop-launcher.key"); }
  std::string signed_in(const std::string& code) { return broker.base() + "/auth/launcher?code=" + code; }

  // Must stay above env_: members are built in this order, and env_ takes its value from home_'s
  // path. The key file lies under home_, the session file under data_.
  TempDir home_, data_;
  test::ScopedEnv env_;
  FakeShell shell;
  FakeBroker broker;
};

const Phase kWaiting{"waiting", nullptr};
const Phase kDone{"done", nullptr};
Phase failed(const std::string& text) { return {"failed", text}; }

TEST_F(SignIn, AStoredSessionSignsInWithoutAskingTheUser) {
  store_token("stored");
  EXPECT_EQ(resolve(false), signed_in("one-time"));
  EXPECT_TRUE(phases().empty());
  EXPECT_TRUE(opened().empty());
  auto seen = broker.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kSession);
  EXPECT_EQ(seen[0].authorization, "Bearer stored");
  EXPECT_EQ(seen[0].key, key());
  // The test never writes the key file, so it was created during the sign-in.
  EXPECT_EQ(key().size(), 64u);
}

TEST_F(SignIn, ARejectedStoredSessionIsDeletedAndTheHandoffFollows) {
  store_token("expired");
  broker.set_session({401, R"({"code":401})"});
  // The first exchange is refused; the one after the handoff is served.
  std::thread later([this] {
    // A request for the sign-in page proves that the stored token has already been refused, so the
    // reply can be swapped without touching the first exchange. The loop gives up after 1000 waits
    // of 5 ms, so join() returns even if the request never comes.
    for (int i = 0; i < 1000 && broker.requests_to(kAuthorize).empty(); ++i) std::this_thread::sleep_for(5ms);
    broker.set_session(FakeBroker::session_code("fresh"));
  });
  const std::string url = resolve(false);
  later.join();

  EXPECT_EQ(url, signed_in("fresh"));
  EXPECT_EQ(phases(), (std::vector<Phase>{kWaiting, kDone}));
  EXPECT_EQ(opened(), std::vector<std::string>{FakeBroker::kAuthorizeUrl});
  EXPECT_EQ(read_account_session(shell), "account-token");  // the handoff's token replaced the dead one
  auto sessions = broker.requests_to(kSession);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].authorization, "Bearer expired");
  EXPECT_EQ(sessions[1].authorization, "Bearer account-token");
  EXPECT_FALSE(LOGIN_RUNNING);
}

TEST_F(SignIn, OtherFailuresOfTheStoredSessionGiveThePlainBaseQuietly) {
  // Unlike a 401, these replies say nothing final about the token, so it is kept and no handoff
  // starts. The 500 carries a usable-looking code in its body, which must not be used.
  for (const Reply& reply :
       {Reply{500, R"({"code":0,"data":{"code":"x"}})"}, Reply{200, R"({"code":1})"}, Reply{403, ""}}) {
    SCOPED_TRACE(reply.body);
    store_token("stored");
    broker.set_session(reply);
    // The plain address comes back without the trailing slash that was passed in.
    EXPECT_EQ(resolve(false, broker.base() + "/"), broker.base());
    EXPECT_EQ(read_account_session(shell), "stored");  // kept
  }
  // Nothing listening at all.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  EXPECT_EQ(resolve(false, dead), dead);
  EXPECT_TRUE(broker.requests_to(kAuthorize).empty());
  EXPECT_TRUE(phases().empty());
}

TEST_F(SignIn, TheHandoffAsksPollsAndStoresTheToken) {
  // The first four replies all mean "ask again": pending, 429, an answer without a status, and a
  // body that is no JSON. Only the fifth ends the wait, which gives the five polls counted below.
  broker.set_polls({FakeBroker::pending(),
                    {429, ""},
                    {200, R"({"data":{}})"},
                    {200, "garbage"},
                    FakeBroker::completed("new-token")});
  EXPECT_EQ(resolve(false, broker.base() + "///"), signed_in("one-time"));
  EXPECT_EQ(phases(), (std::vector<Phase>{kWaiting, kDone}));
  EXPECT_EQ(read_account_session(shell), "new-token");

  auto asked = broker.requests_to(kAuthorize);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  // Trailing slashes are gone from the callback, which is fully encoded.
  EXPECT_EQ(asked[0].target, std::string(kAuthorize) + "?redirect_uri=" + "http%3A%2F%2F127.0.0.1%3A" +
                                 std::to_string(std::stoi(broker.base().substr(17))) +
                                 "%2Fauth%2Fspace%2Fcallback&handoff=1");
  EXPECT_EQ(asked[0].key, key());
  EXPECT_EQ(asked[0].authorization, "");

  auto polls = broker.requests_to(kPoll);
  ASSERT_EQ(polls.size(), 5u);
  for (const auto& p : polls) {
    EXPECT_EQ(nlohmann::json::parse(p.body), nlohmann::json::parse(R"({"id":"handoff-1","secret":"handoff-secret"})"));
    EXPECT_EQ(p.key, key());
    // The handoff is authorized by the key alone; a bearer token appears only in the session
    // exchange.
    EXPECT_EQ(p.authorization, "");
  }
  EXPECT_FALSE(LOGIN_RUNNING);
}

TEST_F(SignIn, ForceSkipsTheStoredSession) {
  store_token("stored");
  EXPECT_EQ(resolve(true), signed_in("one-time"));
  EXPECT_EQ(broker.requests_to(kAuthorize).size(), 1u);
  auto sessions = broker.requests_to(kSession);
  ASSERT_EQ(sessions.size(), 1u);
  // The one exchange uses the token from the handoff, so the stored one was never sent.
  EXPECT_EQ(sessions[0].authorization, "Bearer account-token");
}

TEST_F(SignIn, HandoffFailuresAreReportedAndGiveThePlainBase) {
  struct Case {
    std::vector<Reply> polls;
    Phase last;
  };
  // The HTTP status is judged before the body, so a 500 that says "completed" still fails. For a
  // reported failure, msg wins if it is text, even empty text; otherwise code is used, and after
  // that a fixed message. A msg of "cancelled" also changes the phase. A completed answer needs a
  // token that is text.
  const std::vector<Case> cases = {
      {{{404, ""}}, failed("sign-in expired; please try again")},
      {{FakeBroker::pending(), {500, R"({"data":{"status":"completed"}})"}}, failed("unexpected response 500")},
      {{{302, ""}}, failed("unexpected response 302")},
      {{{200, R"({"data":{"status":"failed","error":{"msg":"denied","code":"E1"}}})"}}, failed("denied")},
      {{{200, R"({"data":{"status":"failed","error":{"msg":"","code":"E1"}}})"}}, failed("")},
      {{{200, R"({"data":{"status":"failed","error":{"msg":5,"code":"E1"}}})"}}, failed("E1")},
      {{{200, R"({"data":{"status":"failed"}})"}}, failed("sign-in failed")},
      {{{200, R"({"data":{"status":"failed","error":{"msg":"cancelled"}}})"}}, Phase{"cancelled", "cancelled"}},
      {{{200, R"({"data":{"status":"completed"}})"}}, failed("sign-in returned no session")},
      {{{200, R"({"data":{"status":"completed","result":{"token":1}}})"}}, failed("sign-in returned no session")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.polls.back().body);
    // A new shell for each case starts with no events, while the shared data directory lets the
    // check below see whether any token was stored.
    FakeShell fresh;
    fresh.data_dir = data_.path();
    broker.set_polls(c.polls);
    EXPECT_EQ(resolve_dashboard_url(fresh, broker.base(), false, kFastPolls), broker.base());
    std::vector<Phase> got;
    for (const auto& e : fresh.events()) {
      auto p = nlohmann::json::parse(e.payload);
      got.push_back({p["phase"], p["error"]});
    }
    EXPECT_EQ(got, (std::vector<Phase>{kWaiting, c.last}));
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_FALSE(LOGIN_RUNNING);
  }
  EXPECT_TRUE(broker.requests_to(kSession).empty());
}

TEST_F(SignIn, AnEmptyTokenIsStoredAndUsed) {
  broker.set_polls({FakeBroker::completed("")});
  EXPECT_EQ(resolve(false), signed_in("one-time"));
  // Only a missing or non-text token counts as no session; an empty one goes the same way as any
  // other.
  EXPECT_EQ(test::read_file(session_file()), R"({"token":""})");
  auto sessions = broker.requests_to(kSession);
  ASSERT_EQ(sessions.size(), 1u);
  // "Bearer " on the wire; a server drops the trailing space of a header value.
  EXPECT_EQ(sessions[0].authorization, "Bearer");
}

TEST_F(SignIn, AFailedExchangeAfterTheHandoffStillReportsDone) {
  broker.set_session({401, ""});
  EXPECT_EQ(resolve(false), broker.base());
  EXPECT_EQ(phases(), (std::vector<Phase>{kWaiting, kDone}));
  // A 401 deletes a token that was stored beforehand, but the one just received from the handoff
  // stays.
  EXPECT_EQ(read_account_session(shell), "account-token");
}

TEST_F(SignIn, AnAuthorizeAnswerItCannotUseEndsSilently) {
  // Each reply lacks something the handoff needs: a 200 status, valid JSON, the page address, or
  // an id and secret that are both text. The first has a complete body, so its status alone rules
  // it out.
  const std::vector<Reply> replies = {
      {500, FakeBroker::authorize_reply().body},
      {404, ""},
      {200, "not json"},
      {200, R"({"data":{"authorize_url":"https://a.example/","handoff":{"id":"i"}}})"},
      {200, R"({"data":{"authorize_url":"https://a.example/","handoff":{"id":7,"secret":"s"}}})"},
      {200, R"({"data":{"handoff":{"id":"i","secret":"s"}}})"},
  };
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.body);
    broker.set_authorize(r);
    EXPECT_EQ(resolve(false), broker.base());
    EXPECT_FALSE(LOGIN_RUNNING);
  }
  // The waiting phase comes only once there is a page to open, so these failures leave no event at
  // all.
  EXPECT_TRUE(phases().empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(broker.requests_to(kPoll).empty());
}

TEST_F(SignIn, TheLifetimeEndsTheWait) {
  // A lifetime of 0 ends before the first poll.
  broker.set_authorize(FakeBroker::authorize_reply(R"("expires_in":0)"));
  EXPECT_EQ(resolve(false), broker.base());
  EXPECT_EQ(phases(), (std::vector<Phase>{kWaiting, failed("sign-in timed out; please try again")}));
  EXPECT_TRUE(broker.requests_to(kPoll).empty());

  // A server that keeps everyone waiting, or keeps saying "later", times out too.
  for (const Reply& r : {FakeBroker::pending(), Reply{429, ""}}) {
    // One second of lifetime with a poll every 100 ms leaves room for several polls before the
    // time is up.
    broker.set_authorize(FakeBroker::authorize_reply(R"("expires_in":1)"));
    broker.set_polls({r});
    FakeShell fresh;
    fresh.data_dir = data_.path();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve_dashboard_url(fresh, broker.base(), false, 100ms), broker.base());
    // Guards against giving up early, for example on the first 429.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    // Has to stop the test on a mismatch, because the next line reads the second event.
    ASSERT_EQ(fresh.events().size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(fresh.events()[1].payload)["error"], "sign-in timed out; please try again");
  }
}

TEST_F(SignIn, OnlyANonNegativeWholeLifetimeIsTaken) {
  // Each of these reads as 600 s, so the first poll gets through.
  for (const std::string extra :
       {R"("expires_in":-1)", R"("expires_in":0.5)", R"("expires_in":"0")", R"("expires_in":null)", ""}) {
    SCOPED_TRACE(extra);
    FakeShell fresh;
    fresh.data_dir = data_.path();
    broker.set_authorize(FakeBroker::authorize_reply(extra));
    // Force is needed because each round stores a token in the shared data directory; without it,
    // later rounds would sign in with that token and never read the lifetime. If 0.5 or "0" were
    // taken as 0, the wait would end before the first poll and the plain address would come back.
    EXPECT_EQ(resolve_dashboard_url(fresh, broker.base(), true, kFastPolls), signed_in("one-time"));
  }
}

TEST_F(SignIn, CancelStopsTheWait) {
  broker.set_polls({FakeBroker::pending()});
  std::string url;
  std::thread flow([&] { url = resolve(false); });
  // The cancel must come after the wait has begun, since one sent earlier is forgotten when a
  // sign-in starts. The loop allows up to 10 s for that.
  for (int i = 0; i < 2000 && phases().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(phases(), std::vector<Phase>{kWaiting});
  cancel_login();
  flow.join();
  EXPECT_EQ(url, broker.base());
  EXPECT_EQ(phases(), (std::vector<Phase>{kWaiting, Phase{"cancelled", "cancelled"}}));
  EXPECT_FALSE(LOGIN_RUNNING);
}

TEST_F(SignIn, AnEarlierCancelDoesNotStopTheNextSignIn) {
  // Sets the flag while no flow is running; the next sign-in has to clear it before it starts to
  // wait.
  cancel_login();
  EXPECT_EQ(resolve(false), signed_in("one-time"));
  EXPECT_EQ(phases(), (std::vector<Phase>{kWaiting, kDone}));
}

TEST_F(SignIn, OnlyOneInteractiveSignInRunsAtATime) {
  LOGIN_RUNNING = true;  // another flow is waiting in the browser
  store_token("dead");
  broker.set_session({401, ""});
  EXPECT_EQ(resolve(false), broker.base());
  EXPECT_EQ(broker.requests_to(kSession).size(), 1u);  // its own stored session was tried
  // The rejected token is deleted even though this flow may not start a handoff of its own.
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_TRUE(broker.requests_to(kAuthorize).empty());
  EXPECT_TRUE(phases().empty());
  EXPECT_TRUE(LOGIN_RUNNING);  // left to its owner
}

TEST_F(SignIn, TwoFlowsAtOnceShareOneHandoff) {
  broker.set_polls({FakeBroker::pending()});
  std::string first;
  std::thread flow([&] { first = resolve(true); });
  // Waits until the first flow is polling, so the second call is sure to find the flag set.
  for (int i = 0; i < 2000 && phases().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(LOGIN_RUNNING);
  EXPECT_EQ(resolve(true), broker.base());  // sent back at once
  // The first flow has been polling on "pending" until now; this reply lets it finish.
  broker.set_polls({FakeBroker::completed("t")});
  flow.join();
  EXPECT_EQ(first, signed_in("one-time"));
  EXPECT_EQ(broker.requests_to(kAuthorize).size(), 1u);
  EXPECT_EQ(phases(), (std::vector<Phase>{kWaiting, kDone}));
}

TEST_F(SignIn, AnOpenerFailureIsReportedAlone) {
  shell.fail_with = "no browser";
  EXPECT_EQ(resolve(false), broker.base());
  // No waiting phase comes first: it is reported only after the page was opened.
  EXPECT_EQ(phases(), std::vector<Phase>{failed("no browser")});
  EXPECT_TRUE(broker.requests_to(kPoll).empty());
  EXPECT_FALSE(LOGIN_RUNNING);
}

TEST_F(SignIn, OnlyAWebSignInPageIsHandedToTheOpener) {
  for (const std::string page : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "not a url"}) {
    SCOPED_TRACE(page);
    broker.set_authorize({200, R"({"data":{"authorize_url":")" + page + R"(","handoff":{"id":"i","secret":"s"}}})"});
    EXPECT_EQ(resolve(false), broker.base());
  }
  EXPECT_TRUE(opened().empty());
  // The shell is shared by the whole loop, so its events add up: four pages give four failures,
  // with no waiting phase between them.
  for (const Phase& p : phases()) EXPECT_EQ(p, failed("the sign-in page is not a web address"));
  EXPECT_EQ(phases().size(), 4u);
}

TEST_F(SignIn, WithoutAKeyNothingIsTried) {
  // A plain file in place of the directory keeps the key file from being created. The token can
  // still be stored because it lives under data_, not home_.
  test::write_file(home_ / "instances/desktop/data", "a file where the data directory belongs");
  store_token("stored");
  EXPECT_EQ(resolve(false, broker.base() + "/"), broker.base());
  // Even the stored session is not tried, because that request carries the key too.
  EXPECT_TRUE(broker.requests().empty());
  EXPECT_TRUE(phases().empty());
  EXPECT_FALSE(LOGIN_RUNNING);
}

TEST_F(SignIn, TheKeyFileIsKeptAcrossSignIns) {
  store_token("stored");
  resolve(false);
  const std::string first = key();
  resolve(false);
  auto seen = broker.requests_to(kSession);
  ASSERT_EQ(seen.size(), 2u);
  // Both requests carry the key read after the first sign-in, so the second one reused the file
  // and did not make a new key.
  EXPECT_EQ(seen[0].key, first);
  EXPECT_EQ(seen[1].key, first);
}

}  // namespace
}  // namespace pelorin
