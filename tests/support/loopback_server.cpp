/*
 * Runs an HTTP server on a thread of its own, in two stages. The constructor binds the port, so
 * base() is valid before anything is served, and start() then begins to serve and returns once the
 * server is running. stop() ends the serving loop and joins the thread.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace pelorin::test {

LoopbackServer::LoopbackServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  // The socket already listens, so requests made before the thread runs wait
  // in the backlog.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a server that is running; wait until it is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!server_.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackServer::stop() {
  server_.stop();
  // The check allows a stop without a start, and the second stop that the destructor makes after
  // an explicit one.
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose, and getsockname() then writes the chosen port into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  // The number stays closed only until some other socket binds it.
  return ntohs(addr.sin_port);
}

}  // namespace pelorin::test
