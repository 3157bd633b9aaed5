#pragma once
#include <cstdint>
#include <string_view>

namespace pelorin {

// One GET /healthz to 127.0.0.1:port; true only for an HTTP/1.x 200 answer.
bool health_check(std::uint16_t port);

// The rule applied to the first bytes of the answer: "HTTP/1." and the
// status code 200 in bytes 10 to 12.
bool status_line_is_ok(std::string_view answer);

}  // namespace pelorin
