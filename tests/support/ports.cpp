/*
 * Finds and probes TCP ports by trying them with short-lived sockets. free_port() draws random
 * candidates until one can be bound on both addresses, while port_refuses() makes a real
 * connection attempt. Nothing is reserved: each probe closes its socket before returning.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <stdexcept>

namespace pelorin::test {
namespace {

bool bindable(in_addr_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets a port pass whose old connections are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  // listen() is part of the test because, with SO_REUSEADDR, Linux lets two sockets bind one port
  // as long as neither listens.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex rng_mutex;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uint16_t candidate;
    {
      // The lock covers the shared generator only, and the probing runs outside it.
      std::lock_guard lock(rng_mutex);
      candidate = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(rng));
    }
    if (port_free(candidate)) return candidate;
  }
  throw std::runtime_error("cannot find a free port");
}

bool port_free(std::uint16_t port) { return bindable(INADDR_ANY, port) && bindable(INADDR_LOOPBACK, port); }

bool port_refuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On Linux the send time-out also limits connect(). Running into it sets another errno, so a
  // silent port does not count as refusing.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace pelorin::test
