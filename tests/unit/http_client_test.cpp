/*
 * Exercises http_request against servers on the loopback interface, so no test needs an outside
 * network. LoopbackServer gives well-formed HTTP through httplib handlers that are registered
 * before start(), while RawReplyServer writes fixed bytes for replies that are broken or cut
 * short. Handlers run on another thread than the test body, so what both touch is atomic or
 * guarded by a mutex. The tests hold http_request to one division: once a status has arrived the
 * result is a value, even for a 500 or a truncated body, and a failed or refused exchange is an
 * error.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

using test::LoopbackServer;

// Answers one connection with fixed bytes, whatever it was asked.
class RawReplyServer {
 public:
  // The socket is already listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the kernel queues the connection until serve() accepts it. The zeroed
  // address leaves the port at 0, which asks for a free one, and getsockname reads back the number
  // that url() needs.
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw server setup failed");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close because serve() still polls and accepts on fd_. If no client
  // ever connects, that poll gives up after 10 s, so the join ends even then.
  ~RawReplyServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    // Request headers may arrive in several pieces, so reading goes on until the blank line that
    // ends them; a request body is not waited for. A timeout, an end of stream or a read error
    // only ends the loop, and the reply is still written.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 10000) != 1) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(conn, reply_.data(), reply_.size());
    ::shutdown(conn, SHUT_RDWR);
    ::close(conn);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, EveryStatusClassIsAnAnswerWithItsBody) {
  LoopbackServer srv;
  srv.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The status comes from the path, so /status/404 is answered with 404 and "body 404". The 301
    // has no Location header, so it shows only that the status is reported.
    res.status = std::stoi(req.matches[1]);
    res.set_content("body " + std::string(req.matches[1]), "text/plain");
  });
  srv.start();
  for (int status : {200, 204, 301, 401, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    Result<HttpResponse> r = http_request({.url = srv.base() + "/status/" + std::to_string(status)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
    // HTTP allows no content in a 204 response, so the text set by the handler is not expected to
    // arrive.
    if (status != 204) {
      EXPECT_EQ(r->body, "body " + std::to_string(status));
    }
    EXPECT_FALSE(r->body_cut);
  }
}

TEST(HttpClient, SendsItsHeadersAndABodyOnlyWhenGiven) {
  LoopbackServer srv;
  std::mutex m;
  std::vector<httplib::Request> seen;
  srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen.push_back(req);
    res.set_content("{}", "application/json");
  });
  srv.start();

  HttpRequest with_body{.method = "POST", .url = srv.base() + "/echo"};
  with_body.headers = {{"X-One", "1"}, {"Authorization", "Bearer t"}};
  with_body.body = R"({"a":1})";
  with_body.content_type = "application/json";
  ASSERT_TRUE(http_request(with_body));
  ASSERT_TRUE(http_request({.method = "POST", .url = srv.base() + "/echo"}));

  // The requests ran one after the other, so seen[0] is the POST with a body and seen[1] the bare
  // one. The lock is needed because the handler filled the vector on a server thread.
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].get_header_value("X-One"), "1");
  EXPECT_EQ(seen[0].get_header_value("Authorization"), "Bearer t");
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // No body: no type, nothing sent, and never a User-Agent of our own.
  EXPECT_FALSE(seen[1].has_header("Content-Type"));
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].has_header("User-Agent"));
  EXPECT_FALSE(seen[0].has_header("User-Agent"));
}

TEST(HttpClient, NeverUsesAProxyFromTheEnvironment) {
  LoopbackServer srv;
  srv.server().Get("/direct",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  srv.start();
  // A proxy that does not exist: going through it would fail.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  test::ScopedEnv a("http_proxy", proxy.c_str()), b("HTTP_PROXY", proxy.c_str()), c("ALL_PROXY", proxy.c_str()),
      d("all_proxy", proxy.c_str()), e("no_proxy", nullptr), f("NO_PROXY", nullptr);
  Result<HttpResponse> r = http_request({.url = srv.base() + "/direct"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClient, KeepsOnlyTheBodyLimit) {
  LoopbackServer srv;
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 * 1024 * 1024, 'x'), "text/plain");
  });
  srv.start();
  // The server offers 3 MiB against a limit of 1 MiB, so exactly 1048576 bytes remain. Reaching
  // the limit sets body_cut and is not an error.
  Result<HttpResponse> r = http_request({.url = srv.base() + "/big", .max_body = 1024 * 1024});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1024u * 1024u);
  EXPECT_TRUE(r->body_cut);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  // Nothing listens.
  EXPECT_FALSE(http_request({.url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/"}));
  // Not an HTTP reply at all.
  {
    RawReplyServer raw("this is not http\r\n\r\n");
    EXPECT_FALSE(http_request({.url = raw.url()}));
  }
  // Only http and https are spoken.
  test::TempDir dir;
  // The file exists and can be read, so the request must fail because of its scheme and not
  // because of a missing file.
  test::write_file(dir / "f", "secret");
  EXPECT_FALSE(http_request({.url = "file://" + (dir / "f").string()}));
  // No scheme is guessed for an address without one.
  LoopbackServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  srv.start();
  EXPECT_FALSE(http_request({.url = "127.0.0.1:" + std::to_string(srv.port()) + "/"}));
  // URL schemes are case-insensitive, so this one is accepted. It accounts for the single hit
  // counted below, which shows that the address without a scheme never reached the handler.
  EXPECT_TRUE(http_request({.url = "HTTP://127.0.0.1:" + std::to_string(srv.port()) + "/"}));
  EXPECT_EQ(hits.load(), 1);
}

TEST(HttpClient, TheOverallLimitEndsASlowExchange) {
  LoopbackServer srv;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    // The handler holds its answer back far longer than the client's 300 ms. The test sets release
    // once the request has returned, so the server need not sit out the 20 s; the predicate also
    // covers a release that comes before the wait begins.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  srv.start();
  Result<HttpResponse> r = http_request({.url = srv.base() + "/slow", .timeout = std::chrono::milliseconds(300)});
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(r);
}

TEST(HttpClient, ABodyCutShortAfterTheHeadersKeepsWhatArrived) {
  // The header promises 100 bytes, but the connection ends after the 11 of {"partial":. The status
  // has been received by then, so the result is a value holding those 11 bytes, with body_cut set.
  RawReplyServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"partial\":");
  Result<HttpResponse> r = http_request({.url = raw.url()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"partial\":");
  EXPECT_TRUE(r->body_cut);
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  LoopbackServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  srv.start();
  // The last value needs its explicit length of 3, because a string built from the bare literal
  // would stop at the NUL and be a harmless "a".
  for (const std::string& value : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)}) {
    HttpRequest req{.url = srv.base() + "/"};
    req.headers = {{"X-Pelorin-Launcher", value}};
    EXPECT_FALSE(http_request(req));
  }
  HttpRequest bad_name{.url = srv.base() + "/"};
  // Here the name holds the line break: written out unchanged, it would become two headers, "X-A:
  // b" and "X-C: d".
  bad_name.headers = {{"X-A: b\r\nX-C", "d"}};
  EXPECT_FALSE(http_request(bad_name));
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
}  // namespace pelorin
