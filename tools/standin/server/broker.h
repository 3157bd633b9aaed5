#pragma once
// The sign-in broker of the local server: it hands out sign-in handoffs,
// lets the browser complete them on the server's own /authorize page, and
// turns an account session token into one-time dashboard codes.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelorin::standin {

struct BrokerOptions {
  int expires_in = 600;         // seconds a handoff lives
  int forced_poll_status = 0;   // answer every poll with this status (404, 429, ...)
  bool auto_authorize = false;  // complete a handoff at its first poll
  std::string fail_message;     // complete handoffs as failed with this message
};

struct Reply {
  int status = 200;
  nlohmann::json body;
};

class Broker {
 public:
  Broker(std::filesystem::path instance_dir, std::string base, BrokerOptions options);

  // The X-Pelorin-Launcher header against data/desktop-launcher.key, read
  // afresh on every request.
  bool launcher_key_ok(std::string_view header) const;

  // GET /api/v1/user/space/authorize-url
  Reply authorize_url(std::string_view redirect_uri, std::string_view handoff_flag);
  // POST /api/v1/user/space/handoff/poll
  Reply poll(std::string_view body);
  // POST /api/v1/user/launcher-session
  Reply launcher_session(std::string_view authorization);

  // The browser visits /authorize?handoff=ID: completes a pending handoff
  // (allow) or fails it (deny). False when there is no such pending handoff.
  bool decide(std::string_view handoff_id, bool allow);

  // /auth/launcher?code=C: redeems a one-time code; gives a new dashboard
  // session id for the cookie.
  std::optional<std::string> redeem_code(std::string_view code);
  bool dashboard_session_ok(std::string_view id) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Handoff {
    std::string secret;
    std::string status = "pending";  // pending, completed, failed
    std::string token;
    std::string error_code, error_msg;
    Clock::time_point expires_at;
  };

  bool complete_locked(Handoff& h);
  bool token_known(std::string_view token) const;
  bool remember_token(const std::string& token);
  std::filesystem::path sessions_file() const;

  std::filesystem::path dir_;
  std::string base_;
  BrokerOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, Handoff, std::less<>> handoffs_;
  std::map<std::string, Clock::time_point, std::less<>> codes_;
  std::set<std::string, std::less<>> dashboard_sessions_;
};

}  // namespace pelorin::standin
