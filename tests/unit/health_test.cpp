#include "instance/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/one_shot_server.h"

namespace pelorin::test {
namespace {

void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

TEST(HealthCheck, JudgesTheStatusLine) {
  struct Case {
    const char* answer;
    bool healthy;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200", true},  // exactly twelve bytes
      {"HTTP/1.1 204 No Content\r\n\r\n", false},
      {"HTTP/1.1 301 Moved Permanently\r\n\r\n", false},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", false},
      {"HTTP/2 200\r\n\r\n", false},
      {"HTTP/1.1 20", false},
      {"http/1.1 200 OK\r\n\r\n", false},
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    OneShotServer server([&](int fd) { send_text(fd, c.answer); });
    EXPECT_EQ(health_check(server.port()), c.healthy) << '"' << c.answer << '"';
  }
}

TEST(HealthCheck, SendsExactlyTheFixedRequest) {
  OneShotServer server([](int fd) { send_text(fd, "HTTP/1.1 200 OK\r\n\r\n"); });
  EXPECT_TRUE(health_check(server.port()));
  const std::string request = server.request();
  EXPECT_EQ(request, "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(request.size(), 61u);
}

TEST(HealthCheck, ReadsAnAnswerThatArrivesOneByteAtATime) {
  OneShotServer server([](int fd) {
    for (char c : std::string("HTTP/1.1 200 OK\r\n\r\n")) {
      send_text(fd, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_TRUE(health_check(server.port()));
}

TEST(HealthCheck, ASilentServerIsUnhealthy) {
  // Accepts, reads the request, answers nothing and keeps the connection
  // open until the probe has given up.
  std::promise<void> probe_done;
  auto done = probe_done.get_future().share();
  OneShotServer server([done](int) { done.wait(); });
  EXPECT_FALSE(health_check(server.port()));
  probe_done.set_value();
}

TEST(HealthCheck, ADrippingServerMeetsOneOverallDeadline) {
  // A byte every 1.5 s stays within any per-read limit; sixteen of them took
  // 24 s. The whole exchange has one limit of 2 s.
  std::promise<void> probe_done;
  auto done = probe_done.get_future().share();
  OneShotServer server([done](int fd) {
    for (char c : std::string("HTTP/1.1 200 OK\r\n\r\n")) {
      send_text(fd, std::string(1, c));
      if (done.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready) return;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(health_check(server.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  probe_done.set_value();
}

TEST(HealthCheck, AClosedPortIsUnhealthy) {
  // Find a port nobody listens on: bind one, then let it go.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  EXPECT_FALSE(health_check(ntohs(addr.sin_port)));
}

TEST(HealthCheck, StatusLineRuleReplacesInvalidBytesBeforeJudging) {
  // A broken byte before the code shifts the text: no longer a 200.
  EXPECT_FALSE(status_line_is_ok(std::string("HTTP/1.\xff 200 OK", 15)));
  EXPECT_TRUE(status_line_is_ok(std::string("HTTP/1.1 200 \xff", 14)));
}

}  // namespace
}  // namespace pelorin::test
