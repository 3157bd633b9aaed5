#pragma once
// The local server's sign-in broker, played on a loopback port: scripted
// answers for the authorize, poll and launcher-session requests, and a record
// of every request it was sent.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace pelorin::test {

class FakeBroker {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> params;  // the query, decoded
    std::string key;                            // X-Pelorin-Launcher
    std::string authorization;                  // Authorization, empty when absent
    bool has_content_type = false;
    std::string content_type;
    std::string body;
  };

  static constexpr const char* kAuthorizeUrl = "https://account.pelorin.example/authorize?flow=1";

  FakeBroker();  // serving at once, with answers that sign in on the first poll
  std::string base() const { return server_.base(); }

  void set_authorize(Reply reply);
  // Served in order; the last one repeats.
  void set_polls(std::vector<Reply> replies);
  void set_session(Reply reply);

  std::vector<Seen> requests();
  std::vector<Seen> requests_to(const std::string& path);

  static Reply authorize_reply(const std::string& extra_handoff_json = R"("expires_in":60)");
  static Reply pending();
  static Reply completed(const std::string& token);
  static Reply session_code(const std::string& code);

 private:
  void record(const httplib::Request& req);

  std::mutex mutex_;
  Reply authorize_;
  std::vector<Reply> polls_;
  std::size_t polls_served_ = 0;
  Reply session_;
  std::vector<Seen> seen_;
  LoopbackServer server_;  // last: stopped first, while the rest still exists
};

}  // namespace pelorin::test
