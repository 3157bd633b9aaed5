#pragma once
// Loopback ports for tests: one to bind a server to, and whether one refuses.
#include <cstdint>

namespace pelorin::test {

// A port that nothing holds on any address. Drawn below the kernel's
// ephemeral range, so an outgoing connection of a test running beside this
// one cannot be holding it by the time a server binds it.
std::uint16_t free_port();

// True when both the wildcard and the loopback address can bind the port.
bool port_free(std::uint16_t port);

// True when a connection to 127.0.0.1:port is refused.
bool port_refuses(std::uint16_t port);

}  // namespace pelorin::test
