#include "common/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace pelorin::standin {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connected socket, or -1. The connect waits at most timeout_ms.
int connect_loopback(std::uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Poll wakes for a failed connect as well as a finished one, so SO_ERROR decides between them.
    // A timeout makes poll return 0 and ends here too.
    if (::poll(&p, 1, timeout_ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

int http_get_status(std::uint16_t port, std::string_view path, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An expired deadline gives 0 rather than a negative number, which poll would take as "wait
    // forever".
    return static_cast<int>(ms.count() > 0 ? ms.count() : 0);
  };
  int fd = connect_loopback(port, timeout_ms);
  if (fd < 0) return -1;
  std::string request = "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string_view rest = request;
  std::string answer;
  while (!rest.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) != 1) break;
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Skipped when the request was not fully sent. Reading stops once 64 bytes are there, as the
  // first 12 hold the status.
  while (rest.empty() && answer.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) break;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.x NNN"
  if (answer.size() < 12 || answer.compare(0, 7, "HTTP/1.") != 0) return -1;
  // In "HTTP/1.0 404" the digits sit at indexes 9 to 11, and code goes 4, 40, 404.
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    char c = answer[static_cast<size_t>(i)];
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

bool port_accepts(std::uint16_t port) {
  int fd = connect_loopback(port, 500);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool port_bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets the bind succeed while old connections of an ended server linger in TIME_WAIT; a live
  // listener still makes it fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace pelorin::standin
