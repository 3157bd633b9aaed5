#pragma once
// A small HTTP server on 127.0.0.1 with a port of the system's choosing, for
// tests that need a peer. Register handlers on server() before start().
#include <httplib.h>

#include <string>
#include <thread>

namespace pelorin::test {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();  // stops the server and joins its thread
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  void start();
  void stop();
  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then released).
int closed_loopback_port();

}  // namespace pelorin::test
