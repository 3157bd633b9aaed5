/*
 * Exercises the launcher's HTTP calls from the encoding of single bytes up to the exchange of a
 * token for a sign-in address. Requests travel to servers on the loopback interface: a FakeBroker
 * that records what it receives, or a LoopbackServer with fixed replies. send_launcher_request()
 * treats whatever status comes back as an answer and fails when there is no connection.
 * create_launcher_session() is stricter: it judges status and body and sorts its failures into
 * Unauthorized and Other.
 */
#include "session/launcher_request.h"

#include <gtest/gtest.h>

#include "support/fake_broker.h"
#include "support/loopback_server.h"

namespace pelorin {
namespace {

using test::FakeBroker;
using test::LoopbackServer;

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("http://127.0.0.1:5300/auth/space/callback"),
            "http%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2Fcallback");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b&c#d+e%f?g=h"), "a%20b%26c%23d%2Be%25f%3Fg%3Dh");
  EXPECT_EQ(percent_encode("h\xC3\xA9\xE4\xB8\xAD"), "h%C3%A9%E4%B8%AD");  // byte by byte, upper-case hex
  // The explicit length keeps the zero byte, at which a plain C string would end.
  EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(JsonAt, FollowsObjectsOnly) {
  const auto doc = nlohmann::json::parse(R"({"data":{"status":"x","list":[1],"n":null},"code":0})");
  ASSERT_NE(json_at(doc, "data.status"), nullptr);
  EXPECT_EQ(*json_at(doc, "data.status"), "x");
  EXPECT_EQ(*json_at(doc, "code"), 0);
  // A key that holds null gives a pointer to that null; a missing key gives nullptr. Callers can
  // tell the two apart.
  EXPECT_TRUE(json_at(doc, "data.n")->is_null());
  // Array elements cannot be reached: "0" is taken as an object key, and a list has none.
  EXPECT_EQ(json_at(doc, "data.list.0"), nullptr);
  EXPECT_EQ(json_at(doc, "data.status.more"), nullptr);
  EXPECT_EQ(json_at(doc, "data.missing"), nullptr);
  EXPECT_EQ(json_at(nlohmann::json(), "data"), nullptr);
}

TEST(LauncherRequest, CarriesTheKeyTokenAndJsonBody) {
  FakeBroker broker;
  Result<LauncherAnswer> a = send_launcher_request("POST", broker.base() + "/api/v1/user/space/handoff/poll", "the-key",
                                                   std::nullopt, nlohmann::json{{"id", "i"}, {"secret", "s"}});
  ASSERT_TRUE(a) << a.error();
  Result<LauncherAnswer> b = send_launcher_request("POST", broker.base() + "/api/v1/user/launcher-session", "the-key",
                                                   std::string("tok"), std::nullopt);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, nlohmann::json::parse(R"({"code":0,"data":{"code":"one-time"}})"));

  // The broker keeps requests in order of arrival. The first had a body and no token, the second a
  // token and no body, so each shows what is left out when an argument is nullopt.
  auto seen = broker.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key, "the-key");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json::parse(R"({"id":"i","secret":"s"})"));
  EXPECT_EQ(seen[1].key, "the-key");
  EXPECT_EQ(seen[1].authorization, "Bearer tok");
  EXPECT_FALSE(seen[1].has_content_type);
  EXPECT_EQ(seen[1].body, "");
}

TEST(LauncherRequest, AnyStatusIsAnAnswerAndUnreadableBodiesAreNull) {
  LoopbackServer srv;
  struct Case {
    std::string path;
    int status;
    std::string body;
    nlohmann::json expected;
  };
  // Each reply is labelled as JSON, so the null body comes from failed parsing and not from the
  // content type. In the Latin-1 case the lone byte 0xE9 is not valid UTF-8.
  const std::vector<Case> cases = {
      {"/json500", 500, R"({"error":"boom"})", nlohmann::json{{"error", "boom"}}},
      {"/html404", 404, "<html>not found</html>", nullptr},
      {"/latin1", 200, "\"caf\xE9\"", nullptr},
      {"/empty", 200, "", nullptr},
      {"/big", 200, "\"" + std::string(1024 * 1024, 'a') + "\"", nullptr},  // over 1 MiB: the prefix is no JSON
  };
  for (const Case& c : cases)
    srv.server().Get(c.path, [c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
  // The routes are all registered before the server starts, and each handler owns a copy of its
  // case.
  srv.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<LauncherAnswer> a = send_launcher_request("GET", srv.base() + c.path, "k", std::nullopt, std::nullopt);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.expected);
  }
}

TEST(LauncherRequest, NothingListeningIsATransportFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  EXPECT_FALSE(send_launcher_request("GET", base + "/x", "k", std::nullopt, std::nullopt));
}

TEST(LauncherSession, ExchangesTheTokenForASignedInAddress) {
  FakeBroker broker;
  // The code holds characters with a meaning in an address. Left unencoded, "&" would end the
  // parameter after "a" and "#" would begin a fragment.
  broker.set_session(FakeBroker::session_code("a&b#c d/\xC3\xA9"));
  auto url = create_launcher_session(broker.base(), "key", "tok");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, broker.base() + "/auth/launcher?code=a%26b%23c%20d%2F%C3%A9");
  auto seen = broker.requests_to("/api/v1/user/launcher-session");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[0].key, "key");
}

TEST(LauncherSession, OnlyA401IsUnauthorized) {
  using E = LauncherSessionError;
  struct Case {
    FakeBroker::Reply reply;
    E error;
  };
  // Success needs status 200, an integer code of 0 and a string at data.code; each row breaks one
  // of these. The row with 0.0 matters because the JSON library compares 0.0 and 0 as equal, so
  // the number's type has to be checked as well.
  const std::vector<Case> cases = {
      {{401, R"({"code":401})"}, E::Unauthorized},
      {{401, ""}, E::Unauthorized},
      {{403, ""}, E::Other},
      {{500, R"({"code":0,"data":{"code":"x"}})"}, E::Other},
      {{201, R"({"code":0,"data":{"code":"x"}})"}, E::Other},
      {{200, R"({"code":1,"data":{"code":"x"}})"}, E::Other},
      {{200, R"({"code":0.0,"data":{"code":"x"}})"}, E::Other},
      {{200, R"({"code":"0","data":{"code":"x"}})"}, E::Other},
      {{200, R"({"data":{"code":"x"}})"}, E::Other},
      {{200, R"({"code":0,"data":{"code":7}})"}, E::Other},
      {{200, R"({"code":0,"data":"x"})"}, E::Other},
      {{200, "not json"}, E::Other},
  };
  FakeBroker broker;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
    broker.set_session(c.reply);
    auto url = create_launcher_session(broker.base(), "key", "tok");
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(url.error(), c.error);
  }
  // A refused connection has no status at all and must not be taken for a rejected token.
  auto refused = create_launcher_session("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()), "k", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E::Other);
}

}  // namespace
}  // namespace pelorin
