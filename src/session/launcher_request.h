#pragma once
// The requests the sign-in sends to the local server's broker, and the
// exchange of a stored account token for a signed-in dashboard address.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelorin {

// The server's answer: its status and its body as JSON (null when the body
// was longer than 1 MiB, not UTF-8 or not JSON).
struct LauncherAnswer {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// One request with the launcher key in `X-Pelorin-Launcher`, an optional
// bearer token and an optional JSON body; 15 s for the whole exchange, no
// proxy, a new connection each time. The error is a transport failure.
Result<LauncherAnswer> send_launcher_request(std::string_view method, const std::string& url,
                                             const std::string& launcher_key,
                                             const std::optional<std::string>& bearer_token,
                                             const std::optional<nlohmann::json>& body);

enum class LauncherSessionError {
  Unauthorized,  // the server answered 401: the token is no longer valid
  Other,
};

// POSTs to base + "/api/v1/user/launcher-session" with the token and gives
// base + "/auth/launcher?code=" + the one-time code, percent-encoded.
std::expected<std::string, LauncherSessionError> create_launcher_session(std::string_view base,
                                                                         const std::string& launcher_key,
                                                                         const std::string& token);

// Every byte except A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes);

// The value at a dotted path such as "data.handoff.id" inside nested objects,
// or nullptr when a step is missing or not an object.
const nlohmann::json* json_at(const nlohmann::json& root, std::string_view dotted_path);

}  // namespace pelorin
