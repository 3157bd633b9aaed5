#pragma once
#include <cstdint>

namespace pelorin {

// One GET /healthz to 127.0.0.1:port; true only for an HTTP/1.x 200 answer.
bool health_check(std::uint16_t port);

}  // namespace pelorin
