/*
 * Plays a sign-in broker over HTTP from scripted replies. The constructor registers one handler
 * for each of three paths and then starts the server, so requests are answered on the server's
 * threads while the test changes the script or reads the log. Each handler logs its request and
 * then answers from the current reply. The replies, the poll count and the log share one mutex.
 */
#include "support/fake_broker.h"

namespace pelorin::test {

FakeBroker::FakeBroker()
    : authorize_(authorize_reply()), polls_{completed("account-token")}, session_(session_code("one-time")) {
  auto& srv = server_.server();
  srv.Get("/api/v1/user/space/authorize-url", [this](const httplib::Request& req, httplib::Response& res) {
    // record() takes mutex_ itself, and std::mutex is not recursive, so it has to finish before
    // this handler locks.
    record(req);
    std::lock_guard lock(mutex_);
    res.status = authorize_.status;
    res.set_content(authorize_.body, "application/json");
  });
  srv.Post("/api/v1/user/space/handoff/poll", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    // The index is clamped to the last reply: with two replies, polls 0, 1, 2 and 3 get replies 0,
    // 1, 1 and 1. The list therefore needs at least one entry.
    const Reply& r = polls_[std::min(polls_served_, polls_.size() - 1)];
    ++polls_served_;
    res.status = r.status;
    res.set_content(r.body, "application/json");
  });
  srv.Post("/api/v1/user/launcher-session", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    res.status = session_.status;
    res.set_content(session_.body, "application/json");
  });
  server_.start();
}

void FakeBroker::set_authorize(Reply reply) {
  std::lock_guard lock(mutex_);
  authorize_ = std::move(reply);
}

void FakeBroker::set_polls(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  polls_ = std::move(replies);
  // A new script starts from its first reply, however many polls the old one had served.
  polls_served_ = 0;
}

void FakeBroker::set_session(Reply reply) {
  std::lock_guard lock(mutex_);
  session_ = std::move(reply);
}

std::vector<FakeBroker::Seen> FakeBroker::requests() {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<FakeBroker::Seen> FakeBroker::requests_to(const std::string& path) {
  std::vector<Seen> out;
  // requests() returns a copy, so moving entries out of it leaves the log itself whole.
  for (Seen& s : requests())
    if (s.path == path) out.push_back(std::move(s));
  return out;
}

FakeBroker::Reply FakeBroker::authorize_reply(const std::string& extra_handoff_json) {
  // The object stays open here so that extra members can follow. The default argument gives
  // {"id":"handoff-1","secret":"handoff-secret","expires_in":60}, and an empty one leaves just the
  // id and secret.
  std::string handoff = R"({"id":"handoff-1","secret":"handoff-secret")";
  if (!extra_handoff_json.empty()) handoff += "," + extra_handoff_json;
  handoff += "}";
  return {200,
          std::string(R"({"code":0,"data":{"authorize_url":")") + kAuthorizeUrl + R"(","handoff":)" + handoff + "}}"};
}

FakeBroker::Reply FakeBroker::pending() { return {200, R"({"code":0,"data":{"status":"pending"}})"}; }

FakeBroker::Reply FakeBroker::completed(const std::string& token) {
  return {200, R"({"code":0,"data":{"status":"completed","result":{"token":")" + token + R"("}}})"};
}

FakeBroker::Reply FakeBroker::session_code(const std::string& code) {
  return {200, R"({"code":0,"data":{"code":")" + code + R"("}})"};
}

void FakeBroker::record(const httplib::Request& req) {
  Seen s;
  s.method = req.method;
  s.path = req.path;
  s.target = req.target;
  // A name repeated in the query keeps only its last value.
  for (const auto& [k, v] : req.params) s.params[k] = v;
  s.key = req.get_header_value("X-Pelorin-Launcher");
  s.authorization = req.get_header_value("Authorization");
  // Kept apart from the value, since an absent header and an empty one both read as an empty
  // string.
  s.has_content_type = req.has_header("Content-Type");
  s.content_type = req.get_header_value("Content-Type");
  s.body = req.body;
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(s));
}

}  // namespace pelorin::test
