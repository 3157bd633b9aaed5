/*
 * Runs a sign-in as a chain of short-lived secrets. authorize_url creates a pending handoff,
 * decide or an automatic first poll finishes it, and poll hands its token out once.
 * launcher_session trades that token for a code, and redeem_code trades the code for a dashboard
 * session. Handoffs, codes and dashboard sessions live in memory under one mutex, while token
 * digests are kept in a file, so a token outlasts a restart and the rest does not.
 */
#include "server/broker.h"

#include <openssl/evp.h>

#include "common/files.h"
#include "common/random.h"

namespace pelorin::standin {

namespace {

using nlohmann::json;

std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Goes through all bytes even after a difference, so the time taken does not show where the texts
// part. Only unequal lengths return early.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Two digits for each byte, high half first: 0x3a becomes "3a", and a SHA-256 digest gives 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

// Errors repeat the HTTP status as code in the body; ok_reply uses code 0.
Reply error_reply(int status, std::string msg) { return {status, json{{"code", status}, {"msg", std::move(msg)}}}; }

Reply ok_reply(json data) { return {200, json{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}}}; }

}  // namespace

Broker::Broker(std::filesystem::path instance_dir, std::string base, BrokerOptions options)
    : dir_(std::move(instance_dir)), base_(std::move(base)), options_(std::move(options)) {}

std::filesystem::path Broker::sessions_file() const { return dir_ / "data" / "standin-sessions.json"; }

bool Broker::launcher_key_ok(std::string_view header) const {
  auto text = read_text(dir_ / "data" / "desktop-launcher.key");
  if (!text) return false;
  std::string key = trimmed(*text);
  // A blank key file must refuse every request, since an empty key would otherwise match an empty
  // header.
  return !key.empty() && same_text(key, header);
}

Reply Broker::authorize_url(std::string_view redirect_uri, std::string_view handoff_flag) {
  if (redirect_uri.empty()) return error_reply(400, "redirect_uri is required");
  if (handoff_flag != "1") return error_reply(400, "only the handoff sign-in is supported here");
  auto id = random_hex(16);
  auto secret = random_hex(32);
  if (!id || !secret) return error_reply(500, "cannot create a handoff");
  Handoff h;
  h.secret = *secret;
  // Clock is a steady clock, so changing the system time does not move an expiry.
  const auto now = Clock::now();
  h.expires_at = now + std::chrono::seconds(options_.expires_in);
  {
    std::lock_guard lock(mutex_);
    // Handoffs nobody polls and codes nobody redeems would otherwise stay in the maps, so each new
    // handoff clears out the expired ones.
    std::erase_if(handoffs_, [now](const auto& entry) { return entry.second.expires_at <= now; });
    std::erase_if(codes_, [now](const auto& entry) { return entry.second <= now; });
    handoffs_[*id] = std::move(h);
  }
  return ok_reply({{"authorize_url", base_ + "/authorize?handoff=" + *id},
                   {"handoff", {{"id", *id}, {"secret", *secret}, {"expires_in", options_.expires_in}}}});
}

// The caller must hold mutex_, as poll and decide do. True means the handoff reached a final
// state, which is "failed" when fail_message is set. False leaves it pending, so it can be tried
// again.
bool Broker::complete_locked(Handoff& h) {
  if (!options_.fail_message.empty()) {
    h.status = "failed";
    h.error_code = "access_denied";
    h.error_msg = options_.fail_message;
    return true;
  }
  auto token = random_hex(32);
  // The digest is stored before the handoff counts as completed, so a token is not handed out
  // unless its digest was written.
  if (!token || !remember_token(*token)) return false;
  h.status = "completed";
  h.token = *token;
  return true;
}

Reply Broker::poll(std::string_view body) {
  // Zero means off. A forced answer comes before the body is read, so it leaves handoffs
  // unchanged.
  if (options_.forced_poll_status != 0) {
    return error_reply(options_.forced_poll_status, "forced answer (PELORIN_STANDIN_POLL_STATUS)");
  }
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in the 400 below.
  json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_string() || !request.contains("secret") ||
      !request["secret"].is_string()) {
    return error_reply(400, "the body needs id and secret");
  }
  const std::string id = request["id"].get<std::string>();
  const std::string secret = request["secret"].get<std::string>();
  std::lock_guard lock(mutex_);
  auto it = handoffs_.find(id);
  // A wrong secret gets the same answer as an unknown id, so the reply does not tell which ids
  // exist.
  if (it == handoffs_.end() || !same_text(it->second.secret, secret)) return error_reply(404, "handoff not found");
  Handoff& h = it->second;
  if (Clock::now() >= h.expires_at) {
    handoffs_.erase(it);
    return error_reply(404, "handoff expired");
  }
  // With auto_authorize the first poll completes the handoff and goes on to return the result in
  // the same reply.
  if (h.status == "pending" && options_.auto_authorize && !complete_locked(h)) {
    return error_reply(500, "cannot complete the handoff");
  }
  if (h.status == "pending") return ok_reply({{"status", "pending"}});
  // Filled before the erase below, because h refers to the entry being removed.
  json data;
  if (h.status == "completed") {
    data = {{"status", "completed"}, {"result", {{"token", h.token}}}};
  } else {
    data = {{"status", "failed"}, {"error", {{"code", h.error_code}, {"msg", h.error_msg}}}};
  }
  handoffs_.erase(it);  // a finished handoff is handed out once
  return ok_reply(std::move(data));
}

bool Broker::decide(std::string_view handoff_id, bool allow) {
  std::lock_guard lock(mutex_);
  auto it = handoffs_.find(handoff_id);
  // Only a pending handoff can be decided, so a second visit cannot turn a refusal into a sign-in
  // or the reverse.
  if (it == handoffs_.end() || it->second.status != "pending" || Clock::now() >= it->second.expires_at) return false;
  if (allow) return complete_locked(it->second);
  it->second.status = "failed";
  it->second.error_code = "access_denied";
  it->second.error_msg = "sign-in was declined";
  return true;
}

// Tokens are kept only as SHA-256 digests, in a file that survives restarts.
bool Broker::remember_token(const std::string& token) {
  // A missing or malformed file counts as an empty one. Reading, adding and rewriting must happen
  // under mutex_, or two sign-ins at once could lose a digest.
  json stored = json::parse(read_text(sessions_file()).value_or("{}"), nullptr, false);
  if (!stored.is_object()) stored = json::object();
  // operator[] creates a missing key as null, which is not an array, so this covers a new file as
  // well as a wrong type.
  if (!stored["token_sha256"].is_array()) stored["token_sha256"] = json::array();
  stored["token_sha256"].push_back(sha256_hex(token));
  return write_atomic(sessions_file(), stored.dump(), 0600).has_value();
}

bool Broker::token_known(std::string_view token) const {
  json stored = json::parse(read_text(sessions_file()).value_or("{}"), nullptr, false);
  if (!stored.is_object() || !stored.contains("token_sha256") || !stored["token_sha256"].is_array()) return false;
  const std::string digest = sha256_hex(token);
  for (const auto& d : stored["token_sha256"]) {
    if (d.is_string() && same_text(d.get<std::string>(), digest)) return true;
  }
  return false;
}

Reply Broker::launcher_session(std::string_view authorization) {
  constexpr std::string_view prefix = "Bearer ";
  if (!authorization.starts_with(prefix)) return error_reply(401, "a bearer token is required");
  std::string_view token = authorization.substr(prefix.size());
  // Taken before token_known, because the sessions file is rewritten under this same mutex.
  std::lock_guard lock(mutex_);
  if (!token_known(token)) return error_reply(401, "the session is not valid");
  auto code = random_hex(24);
  if (!code) return error_reply(500, "cannot create a code");
  codes_[*code] = Clock::now() + std::chrono::minutes(2);
  return ok_reply({{"code", *code}});
}

std::optional<std::string> Broker::redeem_code(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  bool fresh = Clock::now() < it->second;
  // Erased before the freshness test is acted on, so a code is spent by its first use even when it
  // has expired or no session id can be made.
  codes_.erase(it);
  if (!fresh) return std::nullopt;
  auto session = random_hex(24);
  if (!session) return std::nullopt;
  dashboard_sessions_.insert(*session);
  return *session;
}

bool Broker::dashboard_session_ok(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return dashboard_sessions_.contains(id);
}

}  // namespace pelorin::standin
