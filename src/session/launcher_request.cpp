/*
 * Carries the sign-in's HTTP exchanges with the local server. send_launcher_request builds one
 * request and returns status and parsed body without judging either; callers pick fields out of
 * the body with json_at. create_launcher_session builds on both: it posts the token, checks status
 * and body, and turns the one-time code into an address through percent_encode.
 */
#include "session/launcher_request.h"

#include <chrono>

#include "common/http_client.h"
#include "common/json_record.h"
#include "common/json_text.h"
#include "common/text.h"

namespace pelorin {

namespace {
constexpr std::chrono::milliseconds kRequestLimit{15000};
constexpr std::size_t kMaxBody = 1024 * 1024;
}  // namespace

Result<LauncherAnswer> send_launcher_request(std::string_view method, const std::string& url,
                                             const std::string& launcher_key,
                                             const std::optional<std::string>& bearer_token,
                                             const std::optional<nlohmann::json>& body) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.timeout = kRequestLimit;
  request.max_body = kMaxBody;
  request.headers.emplace_back("X-Pelorin-Launcher", launcher_key);
  if (bearer_token) request.headers.emplace_back("Authorization", "Bearer " + *bearer_token);
  if (body) {
    request.body = compact_json(*body);
    request.content_type = "application/json";
  }

  Result<HttpResponse> response = http_request(request);
  // Only a failed transport is an error here; a 404 or 500 comes back as an ordinary answer with
  // that status.
  if (!response) return fail(std::move(response.error()));

  LauncherAnswer answer;
  answer.status = response->status;
  // What was read is parsed, even when the body was cut at the limit or by a
  // failed read; such a prefix rarely parses and then reads as null.
  if (lossy_utf8(response->body) == response->body) {
    // When parsing fails, answer.body keeps its initial null, in which json_at finds nothing.
    if (Result<JsonDocument> doc = JsonDocument::parse(response->body)) answer.body = doc->take(doc->root());
  }
  return answer;
}

std::expected<std::string, LauncherSessionError> create_launcher_session(std::string_view base,
                                                                         const std::string& launcher_key,
                                                                         const std::string& token) {
  const std::string url = std::string(base) + "/api/v1/user/launcher-session";
  Result<LauncherAnswer> answer = send_launcher_request("POST", url, launcher_key, token, std::nullopt);
  if (!answer) return std::unexpected(LauncherSessionError::Other);
  // Kept apart from the other failures because resolve_dashboard_url deletes the stored token on
  // this one alone.
  if (answer->status == 401) return std::unexpected(LauncherSessionError::Unauthorized);
  if (answer->status != 200) return std::unexpected(LauncherSessionError::Other);

  const nlohmann::json* code = json_at(answer->body, "code");
  // Status 200 is not enough: the body must also carry the integer 0 as `code`. A missing code,
  // the string "0" or 0.0 counts as failure.
  if (!code || !code->is_number_integer() || code->get<std::int64_t>() != 0)
    return std::unexpected(LauncherSessionError::Other);
  const nlohmann::json* one_time = json_at(answer->body, "data.code");
  if (!one_time || !one_time->is_string()) return std::unexpected(LauncherSessionError::Other);
  return std::string(base) + "/auth/launcher?code=" + percent_encode(one_time->get_ref<const std::string&>());
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, a byte such as 0xC3 would be negative and b >> 4 would index before
    // kHex; as unsigned it gives 12 and 3, hence "%C3".
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

// Takes one key per round: "data.code" looks up "data", drops it with its dot, then finds "code"
// and returns, as no dot is left. Arrays are not indexed. The result points into `root`, so it
// must not outlive that value or a change to it.
const nlohmann::json* json_at(const nlohmann::json& root, std::string_view dotted_path) {
  const nlohmann::json* node = &root;
  while (true) {
    const std::size_t dot = dotted_path.find('.');
    const std::string key(dotted_path.substr(0, dot));
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    dotted_path.remove_prefix(dot + 1);
  }
}

}  // namespace pelorin
