#include "instance/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/posix_io.h"

namespace pelorin {

namespace {

constexpr std::string_view kRequest = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
static_assert(kRequest.size() == 61);

constexpr auto kConnectLimit = std::chrono::milliseconds(500);
// One limit for sending the request and receiving the answer together: a
// server that drips its answer a byte at a time must not hold the caller (the
// main thread, for the status command) for a limit per byte.
constexpr auto kExchangeLimit = std::chrono::seconds(2);
constexpr size_t kAnswerBytes = 16;

// Connects without blocking for longer than the time limit; the socket stays
// non-blocking.
bool connect_within(int fd, const sockaddr_in& addr, std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!ready_before(fd, POLLOUT, std::chrono::steady_clock::now() + limit)) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

bool status_line_is_ok(std::string_view answer) {
  const std::string text = lossy_utf8(answer);
  return text.size() >= 12 && text.starts_with("HTTP/1.") && text.compare(9, 3, "200") == 0;
}

bool health_check(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect_within(sock.get(), addr, kConnectLimit)) return false;

  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  if (!send_all(sock.get(), kRequest, deadline)) return false;
  return status_line_is_ok(receive_up_to(sock.get(), kAnswerBytes, deadline).data);
}

}  // namespace pelorin
