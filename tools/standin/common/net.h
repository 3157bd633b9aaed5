#pragma once
// Loopback probes used by the control-tool stand-in.
#include <cstdint>
#include <string_view>

namespace pelorin::standin {

// Sends "GET path HTTP/1.0" to 127.0.0.1:port and returns the status code of
// the answer, or -1 when there is no readable answer within timeout_ms.
int http_get_status(std::uint16_t port, std::string_view path, int timeout_ms);

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

// True when a listening socket could be bound on 127.0.0.1:port just now.
bool port_bindable(std::uint16_t port);

}  // namespace pelorin::standin
