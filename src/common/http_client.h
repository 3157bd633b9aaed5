#pragma once
// One HTTP exchange with an overall time limit, never through a proxy (neither
// a configured one nor one named by the environment). Every status, 4xx and
// 5xx included, is an answer; only a failure to connect, send or receive the
// status and headers is an error. Redirects are not followed, and only http
// and https addresses are accepted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace pelorin {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra headers in the order given. A name or value holding a line break
  // or a NUL byte is refused before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent as it is; none sends no body at all (and no Content-Type).
  std::optional<std::string> body{};
  std::optional<std::string> content_type{};  // only with a body
  std::optional<std::string> user_agent{};    // none: no User-Agent header
  std::chrono::milliseconds timeout{15000};   // the whole exchange
  std::size_t max_body = 1 << 20;             // bytes of the body kept
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // The body stopped early: it was longer than the limit, or reading it
  // failed after the headers had arrived. What was read is kept.
  bool body_cut = false;
};

// Prepares the transport library once per process; http_request does it
// itself, so calling this first is only needed to do it on a chosen thread.
void init_http_client();

// Performs the exchange on the calling thread. The error text never contains
// a header value.
Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace pelorin
