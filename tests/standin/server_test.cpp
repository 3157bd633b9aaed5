// The local server stand-in: health, dashboard sign-in and the sign-in
// broker with its launcher-key check.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "standin/harness.h"
#include "support/temp_dir.h"

namespace pelorin::test::standin {
namespace {

// The 401 cases are built from this value's length of 64: kKey + "a" has 65 characters and
// kKey.substr(1) has 63, and both hold only the letter a, so they differ from the real key in
// length alone.
const std::string kKey(64, 'a');
const std::string kAuthorizePath =
    "/api/v1/user/space/authorize-url?redirect_uri=http%3A%2F%2F127.0.0.1%2Fauth%2Fspace%2Fcallback&handoff=1";
const std::string kPollPath = "/api/v1/user/space/handoff/poll";
const std::string kSessionPath = "/api/v1/user/launcher-session";

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before start(), because the server exits with 2 when its instance
    // directory is missing. The key is written with a trailing newline while keyed() sends it
    // without one, so the server has to ignore that whitespace.
    fs::create_directories(dir_ / "data");
    write_file(dir_ / "data" / "desktop-launcher.key", kKey + "\n");
  }

  // Starts a server on a port of its own choosing.
  std::unique_ptr<Child> start(const EnvList& env = {}) {
    // Port 0 leaves the choice to the server, so the printed line is the only source of the real
    // port. Each call overwrites port_, which means get() and post() talk to the server started
    // last.
    auto child = std::make_unique<Child>(tool_path("pelorin-standin-server"),
                                         std::vector<std::string>{"--port", "0", "--instance-dir", dir_.string()}, env);
    auto line = child->read_line();
    EXPECT_TRUE(line) << "the server prints its port";
    port_ = line ? static_cast<std::uint16_t>(std::stoi(*line)) : 0;
    return child;
  }

  HttpReply get(const std::string& target, const EnvList& headers = {}) {
    auto reply = http(port_, "GET", target, headers);
    EXPECT_TRUE(reply) << target;
    // EXPECT_TRUE does not stop the test, so a request without a reply yields a default HttpReply
    // and the caller's own checks fail instead of an empty optional being read.
    return reply.value_or(HttpReply{});
  }
  HttpReply post(const std::string& target, const EnvList& headers, const std::string& body = {}) {
    auto reply = http(port_, "POST", target, headers, body);
    EXPECT_TRUE(reply) << target;
    return reply.value_or(HttpReply{});
  }

  EnvList keyed(EnvList more = {}) const {
    more.emplace_back("X-Pelorin-Launcher", kKey);
    return more;
  }

  // A new handoff: its authorize path on this server, id and secret.
  struct Handoff {
    std::string authorize_target, id, secret;
  };
  Handoff new_handoff() {
    HttpReply reply = get(kAuthorizePath, keyed());
    EXPECT_EQ(reply.status, 200) << reply.body;
    nlohmann::json data = reply.json()["data"];
    std::string url = data["authorize_url"].get<std::string>();
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // rfind with position 0 can match only at the start, so this is a prefix test. With port 8080
    // the base has 21 characters, and cutting it off leaves "/authorize?...", the form of target
    // that get() takes.
    EXPECT_EQ(url.rfind(base + "/authorize?", 0), 0u) << url;
    return {url.substr(base.size()), data["handoff"]["id"].get<std::string>(),
            data["handoff"]["secret"].get<std::string>()};
  }
  HttpReply poll(const Handoff& h) {
    return post(kPollPath, keyed(), nlohmann::json{{"id", h.id}, {"secret", h.secret}}.dump());
  }

  // A session token through the whole handoff.
  std::string sign_in() {
    Handoff h = new_handoff();
    // Opening the authorize page is what completes the handoff. Without it the poll would still
    // say "pending", there would be no token, and get<std::string>() would throw on the null
    // value.
    EXPECT_EQ(get(h.authorize_target).status, 200);
    HttpReply done = poll(h);
    return done.json()["data"]["result"]["token"].get<std::string>();
  }

  TempDir tmp_;
  // Built from tmp_, so it has to stay declared after it: members are initialised in declaration
  // order.
  fs::path dir_ = tmp_ / "instances" / "desktop";
  std::uint16_t port_ = 0;
};

TEST_F(Server, AnswersHealthAndListensOnLoopbackOnly) {
  auto server = start();
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(get("/").status, 200);

  // Listening sockets of this port, from the kernel's table: local address
  // 127.0.0.1 (0100007F) only, and none over IPv6.
  char port_hex[8];
  // The kernel prints ports as four upper-case hex digits, so 8080 has to become "1F90" for the
  // text comparison below to match.
  std::snprintf(port_hex, sizeof port_hex, "%04X", port_);
  auto listeners = [&](const char* table) {
    std::vector<std::string> addrs;
    std::ifstream in(table);
    std::string line;
    // Drops the table's heading line.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      // State 0A is LISTEN, which leaves out the connections made by the two requests above. A
      // local field such as "0100007F:1F90" is split at its last colon into address and port.
      if (state == "0A" && local.substr(colon + 1) == port_hex) addrs.push_back(local.substr(0, colon));
    }
    return addrs;
  };
  EXPECT_EQ(listeners("/proc/net/tcp"), std::vector<std::string>{"0100007F"});
  EXPECT_TRUE(listeners("/proc/net/tcp6").empty());
}

TEST_F(Server, HealthDelaySwitchAnswersNotReadyFirst) {
  // 600000 ms is ten minutes, far longer than the test runs, so the 503 does not depend on timing.
  auto server = start({{"PELORIN_STANDIN_HEALTH_DELAY_MS", "600000"}});
  EXPECT_EQ(get("/healthz").status, 503);
}

TEST_F(Server, BrokerRejectsAMissingOrWrongLauncherKey) {
  auto server = start();
  // In order: no header, the right length with other content, one character too long, one too
  // short, and an empty value.
  const std::vector<EnvList> bad_headers = {
      {},
      {{"X-Pelorin-Launcher", std::string(64, 'b')}},
      {{"X-Pelorin-Launcher", kKey + "a"}},
      {{"X-Pelorin-Launcher", kKey.substr(1)}},
      {{"X-Pelorin-Launcher", ""}},
  };
  for (std::size_t i = 0; i < bad_headers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(get(kAuthorizePath, bad_headers[i]).status, 401);
    // The body is well formed but names no handoff. With a good key an unknown id gives 404, so
    // 401 shows that the key is checked first.
    EXPECT_EQ(post(kPollPath, bad_headers[i], R"({"id":"x","secret":"y"})").status, 401);
    auto with_bearer = bad_headers[i];
    with_bearer.emplace_back("Authorization", "Bearer x");
    EXPECT_EQ(post(kSessionPath, with_bearer).status, 401);
  }
}

TEST_F(Server, BrokerRejectsEveryKeyWhileTheKeyFileIsMissingOrBlank) {
  auto server = start();
  // The file changes while the server runs, so a key remembered from startup would fail this test.
  // A blank file paired with an empty header also checks that two empty values do not count as a
  // match.
  write_file(dir_ / "data" / "desktop-launcher.key", " \n");
  EXPECT_EQ(get(kAuthorizePath, {{"X-Pelorin-Launcher", ""}}).status, 401);
  fs::remove(dir_ / "data" / "desktop-launcher.key");
  EXPECT_EQ(get(kAuthorizePath, keyed()).status, 401);
}

TEST_F(Server, HandoffThroughTheAuthorizePageSignsTheDashboardIn) {
  auto server = start();
  Handoff h = new_handoff();
  // This asks for a second handoff just to read its lifetime; h is untouched and is the one polled
  // below.
  HttpReply ask = get(kAuthorizePath, keyed());
  EXPECT_EQ(ask.json()["data"]["handoff"]["expires_in"], 600);

  // A pending answer does not use the handoff up, since the same id and secret are polled again
  // after the authorize page is opened.
  HttpReply pending = poll(h);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.json()["data"]["status"], "pending");

  EXPECT_EQ(get(h.authorize_target).status, 200);
  HttpReply done = poll(h);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.json()["data"]["status"], "completed");
  std::string token = done.json()["data"]["result"]["token"].get<std::string>();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(poll(h).status, 404) << "a finished handoff is handed out once";
  EXPECT_EQ(read_file(dir_ / "data" / "standin-sessions.json").find(token), std::string::npos)
      << "tokens are not stored in clear";

  HttpReply session = post(kSessionPath, keyed({{"Authorization", "Bearer " + token}}));
  ASSERT_EQ(session.status, 200) << session.body;
  // The type is checked separately because nlohmann::json compares numbers by value, so 0.0 would
  // also equal 0.
  EXPECT_TRUE(session.json()["code"].is_number_integer());
  EXPECT_EQ(session.json()["code"], 0);
  std::string code = session.json()["data"]["code"].get<std::string>();

  // The session already exists here, yet a request without the cookie is still shown as signed
  // out.
  EXPECT_NE(get("/").body.find("Not signed in"), std::string::npos);
  HttpReply signed_in = get("/auth/launcher?code=" + code);
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_NE(signed_in.body.find("signed in"), std::string::npos);
  std::string cookie = signed_in.header("Set-Cookie");
  ASSERT_FALSE(cookie.empty());
  // Keeps only the name=value pair, as a Cookie header carries no attributes: "a=b; Path=/"
  // becomes "a=b".
  cookie = cookie.substr(0, cookie.find(';'));
  HttpReply dashboard = get("/", {{"Cookie", cookie}});
  // The capital S matters: "Not signed in" does not contain "Signed in".
  EXPECT_NE(dashboard.body.find("Signed in"), std::string::npos);
  EXPECT_EQ(dashboard.body.find("Not signed in"), std::string::npos);

  EXPECT_EQ(get("/auth/launcher?code=" + code).status, 401) << "a code works once";
  EXPECT_EQ(get("/auth/launcher?code=nonsense").status, 401);
}

TEST_F(Server, LauncherSessionNeedsAKnownBearerToken) {
  auto server = start();
  std::string token = sign_in();
  // Three ways to fail with a valid launcher key: no token, a token with one character added, and
  // the right token without the "Bearer " scheme.
  EXPECT_EQ(post(kSessionPath, keyed()).status, 401);
  EXPECT_EQ(post(kSessionPath, keyed({{"Authorization", "Bearer " + token + "x"}})).status, 401);
  EXPECT_EQ(post(kSessionPath, keyed({{"Authorization", token}})).status, 401);

  // Sessions outlive the server; removing the sessions file revokes them.
  server.reset();
  // The old server is reset first because start() runs before the assignment, which would
  // otherwise leave two servers on one instance directory for a moment.
  server = start();
  EXPECT_EQ(post(kSessionPath, keyed({{"Authorization", "Bearer " + token}})).status, 200);
  fs::remove(dir_ / "data" / "standin-sessions.json");
  EXPECT_EQ(post(kSessionPath, keyed({{"Authorization", "Bearer " + token}})).status, 401);
}

TEST_F(Server, DeclinedOrUnknownHandoffs) {
  auto server = start();
  Handoff h = new_handoff();
  // The target already has a query, so the decision is added with "&". Declining still answers
  // 200; the refusal reaches the launcher through the poll.
  EXPECT_EQ(get(h.authorize_target + "&decision=deny").status, 200);
  HttpReply failed = poll(h);
  EXPECT_EQ(failed.json()["data"]["status"], "failed");
  EXPECT_TRUE(failed.json()["data"]["error"]["msg"].is_string());
  EXPECT_EQ(get(h.authorize_target).status, 404);

  Handoff other = new_handoff();
  // A wrong secret for a real id gets the same 404 as an unknown id, so the answer does not reveal
  // which ids exist.
  EXPECT_EQ(poll({other.authorize_target, other.id, other.secret + "0"}).status, 404);
  EXPECT_EQ(poll({other.authorize_target, "unknown", other.secret}).status, 404);
  EXPECT_EQ(post(kPollPath, keyed(), "not json").status, 400);
  EXPECT_EQ(post(kPollPath, keyed(), R"({"id": 1, "secret": "x"})").status, 400);
  EXPECT_EQ(get("/api/v1/user/space/authorize-url?handoff=1", keyed()).status, 400);
}

TEST_F(Server, SwitchesShapeThePollAnswers) {
  struct Case {
    EnvList env;
    int status;
    std::string data_status;
  };
  // None of these cases opens the authorize page, so AUTO_AUTHORIZE alone brings the handoff to
  // "completed". A lifetime of 0 has run out by the first poll. An empty data_status means the
  // body is not checked.
  const std::vector<Case> cases = {
      {{{"PELORIN_STANDIN_POLL_STATUS", "429"}}, 429, ""},
      {{{"PELORIN_STANDIN_POLL_STATUS", "404"}}, 404, ""},
      {{{"PELORIN_STANDIN_EXPIRES_IN", "0"}}, 404, ""},
      {{{"PELORIN_STANDIN_AUTO_AUTHORIZE", "1"}}, 200, "completed"},
      {{{"PELORIN_STANDIN_AUTO_AUTHORIZE", "1"}, {"PELORIN_STANDIN_HANDOFF_FAIL", "cancelled"}}, 200, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front().first + "=" + c.env.front().second);
    auto server = start(c.env);
    Handoff h = new_handoff();
    HttpReply reply = poll(h);
    EXPECT_EQ(reply.status, c.status);
    if (!c.data_status.empty()) {
      EXPECT_EQ(reply.json()["data"]["status"], c.data_status);
    }
  }
}

TEST_F(Server, EndsOnTermAndWhenItsInstanceDirectoryGoes) {
  {
    auto server = start();
    server->signal(SIGTERM);
    auto status = server->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    // A process killed by SIGTERM's default action would not count as exited, so this requires the
    // server to handle the signal and return 0 itself.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  auto server = start();
  // Moved away in one step: the server may be writing its log meanwhile.
  fs::rename(dir_, tmp_ / "gone");
  EXPECT_TRUE(server->wait_exit(std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(dir_)) << "the server must not bring its directory back";
}

TEST_F(Server, RefusesBadArguments) {
  // Port 70000 is above 65535 and would become 4464 if cut to 16 bits. The other cases are no
  // arguments, no instance directory, a directory that does not exist and an unknown flag; each
  // must exit with 2.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--port", "70000", "--instance-dir", dir_.string()},
                                             {"--port", "0"},
                                             {"--port", "0", "--instance-dir", (tmp_ / "missing").string()},
                                             {"--bogus"}}) {
    ToolRun run = run_tool(tool_path("pelorin-standin-server"), args, {}, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, 2) << run.err;
  }
}

}  // namespace
}  // namespace pelorin::test::standin
