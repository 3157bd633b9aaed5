#include "instance/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "common/text.h"

namespace pelorin {

namespace {

constexpr std::string_view kRequest = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
static_assert(kRequest.size() == 61);

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 500;
// One limit for sending the request and receiving the answer together: a
// server that drips its answer a byte at a time must not hold the caller (the
// main thread, for the status command) for a limit per byte.
constexpr auto kExchangeLimit = std::chrono::seconds(2);
constexpr size_t kAnswerBytes = 16;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects without blocking for longer than the time limit; the socket stays
// non-blocking.
bool connect_within(int fd, const sockaddr_in& addr, int timeout_ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// Waits until `fd` is ready for `events`; false once the deadline has passed.
bool ready_before(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN && !ready_before(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the buffer is full, the peer closes, a read fails or the
// deadline passes; whatever arrived by then is the answer.
std::string read_up_to(int fd, size_t limit, Clock::time_point deadline) {
  std::string got(limit, '\0');
  size_t filled = 0;
  while (filled < limit) {
    if (!ready_before(fd, POLLIN, deadline)) break;
    const ssize_t n = ::recv(fd, got.data() + filled, limit - filled, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  got.resize(filled);
  return got;
}

}  // namespace

bool status_line_is_ok(std::string_view answer) {
  const std::string text = lossy_utf8(answer);
  return text.size() >= 12 && text.starts_with("HTTP/1.") && text.compare(9, 3, "200") == 0;
}

bool health_check(std::uint16_t port) {
  Socket sock;
  if (sock.fd() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect_within(sock.fd(), addr, kConnectTimeoutMs)) return false;

  const auto deadline = Clock::now() + kExchangeLimit;
  if (!write_all(sock.fd(), kRequest, deadline)) return false;
  return status_line_is_ok(read_up_to(sock.fd(), kAnswerBytes, deadline));
}

}  // namespace pelorin
