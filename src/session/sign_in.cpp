/*
 * Works out the address the dashboard loads. resolve_dashboard_url first trades a stored token for
 * a launcher session; with `force`, without a token or after a 401 it turns to
 * interactive_sign_in, which has the system open a sign-in page and polls the local server until a
 * token, a failure, a cancellation or the time limit ends the wait. Where no session results, the
 * plain base address is returned. Two atomic flags link the threads: LOGIN_RUNNING is claimed
 * before the interactive part, and LOGIN_CANCELLED carries the wish to stop into the polling loop.
 */
#include "session/sign_in.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_text.h"
#include "common/web_url.h"
#include "session/credentials.h"
#include "session/launcher_request.h"

namespace pelorin {

std::atomic<bool> LOGIN_RUNNING{false};
std::atomic<bool> LOGIN_CANCELLED{false};

namespace {

// Stands in when the server's expires_in is missing, negative, fractional or not a number.
constexpr std::uint64_t kDefaultLifetimeSeconds = 600;

// How the interactive part ended.
struct Outcome {
  // Silent returns the plain base without telling the web views, Failure also sends a phase with
  // its text, and Token goes on to be stored and exchanged.
  enum class Kind { Silent, Failure, Token } kind = Kind::Silent;
  std::string text;  // the failure text or the token
};

Outcome failure(std::string text) { return {Outcome::Kind::Failure, std::move(text)}; }

// The pointer refers into `body`, so the answer it came from must stay alive and unchanged while
// the string is used.
const std::string* string_at(const nlohmann::json& body, std::string_view path) {
  const nlohmann::json* v = json_at(body, path);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The sign-in page goes to the system's opener, so only a web address is
// handed over: any other scheme could start an arbitrary handler.
bool is_web_address(const std::string& address) {
  Result<boost::urls::url> parsed = parse_web_url(address);
  if (!parsed) return false;
  const std::optional<WebOrigin> origin = web_origin(*parsed);
  return origin && (origin->scheme == "http" || origin->scheme == "https");
}

// Clears LOGIN_RUNNING when the interactive part is left, whichever way.
struct RunningFlag {
  ~RunningFlag() { release(); }
  void release() { LOGIN_RUNNING.exchange(false); }
};

Outcome interactive_sign_in(Shell& shell, const std::string& base, const std::string& key,
                            std::chrono::milliseconds poll_pause) {
  // The callback is an address inside a query value, so its ":" and "/" have to become "%3A" and
  // "%2F".
  const std::string callback = percent_encode(base + "/auth/space/callback");
  Result<LauncherAnswer> asked =
      send_launcher_request("GET", base + "/api/v1/user/space/authorize-url?redirect_uri=" + callback + "&handoff=1",
                            key, std::nullopt, std::nullopt);
  // Until the page is about to be opened, an unusable answer ends the attempt silently; after
  // that, endings without a token carry a text.
  if (!asked || asked->status != 200) return {};
  const std::string* authorize_url = string_at(asked->body, "data.authorize_url");
  const std::string* id = string_at(asked->body, "data.handoff.id");
  const std::string* secret = string_at(asked->body, "data.handoff.secret");
  if (!authorize_url || !id || !secret) return {};
  std::uint64_t lifetime = kDefaultLifetimeSeconds;
  if (const nlohmann::json* expires = json_at(asked->body, "data.handoff.expires_in")) {
    if (expires->is_number_unsigned())
      lifetime = expires->get<std::uint64_t>();
    else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0)
      lifetime = static_cast<std::uint64_t>(expires->get<std::int64_t>());
  }

  if (!is_web_address(*authorize_url)) return failure("the sign-in page is not a web address");
  if (Status_ opened = shell.open_url(*authorize_url); !opened) return failure(opened.error());

  emit_login_phase(shell, "waiting", std::nullopt);
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto started = std::chrono::steady_clock::now();
  const nlohmann::json poll_body = {{"id", *id}, {"secret", *secret}};
  const std::string poll_url = base + "/api/v1/user/space/handoff/poll";

  while (true) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    // Elapsed time is in whole seconds and includes the requests, not just the pauses. A lifetime
    // of 0 ends here before the first poll.
    if (static_cast<std::uint64_t>(elapsed) >= lifetime) return failure("sign-in timed out; please try again");
    std::this_thread::sleep_for(poll_pause);
    // Looked at once after each pause, so a cancellation waits for the current pause or request to
    // finish. resolve_dashboard_url compares this exact text to choose the phase; change both
    // together.
    if (LOGIN_CANCELLED.load()) return failure("cancelled");

    Result<LauncherAnswer> polled = send_launcher_request("POST", poll_url, key, std::nullopt, poll_body);
    // A transport failure or a 429 is taken as passing: polling goes on until the lifetime is used
    // up.
    if (!polled || polled->status == 429) continue;
    if (polled->status == 404) return failure("sign-in expired; please try again");
    if (polled->status != 200) return failure("unexpected response " + std::to_string(polled->status));

    const std::string* status = string_at(polled->body, "data.status");
    // An answer without a status string is polled again, and so is a status other than "completed"
    // or "failed".
    if (!status) continue;
    if (*status == "completed") {
      const std::string* token = string_at(polled->body, "data.result.token");
      // A completed handoff without a token string becomes a failure through
      // require_session_token, which supplies the text.
      Result<std::string> session = require_session_token(token ? std::optional<std::string>(*token) : std::nullopt);
      if (!session) return failure(session.error());
      return {Outcome::Kind::Token, std::move(*session)};
    }
    if (*status == "failed") {
      // The server's message is preferred, then its error code, then a fixed text.
      if (const std::string* msg = string_at(polled->body, "data.error.msg")) return failure(*msg);
      if (const std::string* code = string_at(polled->body, "data.error.code")) return failure(*code);
      return failure("sign-in failed");
    }
  }
}

}  // namespace

// Paths are appended with their own leading slash, so "x//" has to become "x" or the requests
// would contain "//". An endpoint of slashes alone gives the empty string.
std::string plain_base(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::string resolve_dashboard_url(Shell& shell, std::string_view endpoint, bool force,
                                  std::chrono::milliseconds poll_pause) {
  const std::string base = plain_base(endpoint);

  Result<std::string> key = load_or_create_launcher_key();
  if (!key) return base;

  if (!force) {
    if (std::optional<std::string> token = read_account_session(shell)) {
      auto session = create_launcher_session(base, *key, *token);
      if (session) return *session;
      // The token stays stored here, since an unreachable server or an odd answer says nothing
      // about its validity. Only a 401 removes it and falls through to the interactive sign-in.
      if (session.error() == LauncherSessionError::Other) return base;
      save_account_session(shell, std::nullopt);  // Unauthorized: the token is dead
    }
  }

  // The exchange tests and claims the flag in one step, so of two callers arriving together only
  // one sees false; the other returns at once and opens no second page.
  if (LOGIN_RUNNING.exchange(true)) return base;  // another sign-in is under way
  RunningFlag running;
  // Forgets a cancellation left from a time when nothing was waiting, which would otherwise end
  // this attempt after its first pause. It comes after the claim so that a caller turned away
  // above cannot wipe out a cancellation meant for the running sign-in.
  LOGIN_CANCELLED.exchange(false);

  Outcome outcome = interactive_sign_in(shell, base, *key, poll_pause);
  running.release();

  switch (outcome.kind) {
    case Outcome::Kind::Silent:
      return base;
    case Outcome::Kind::Failure:
      emit_login_phase(shell, outcome.text == "cancelled" ? "cancelled" : "failed", outcome.text);
      return base;
    case Outcome::Kind::Token:
      break;
  }
  // Stored before the exchange below, so a later call can use the token even if that exchange
  // fails now.
  save_account_session(shell, outcome.text);
  emit_login_phase(shell, "done", std::nullopt);
  auto session = create_launcher_session(base, *key, outcome.text);
  return session ? *session : base;
}

void cancel_login() { LOGIN_CANCELLED.exchange(true); }

void emit_login_phase(Shell& shell, std::string_view phase, const std::optional<std::string>& error) {
  nlohmann::json payload = nlohmann::json::object();
  // The key is present in both cases, with null for no error.
  payload["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  payload["phase"] = std::string(phase);
  (void)shell.emit("desktop-login", compact_json(payload));
}

}  // namespace pelorin
