/*
 * Maps HTTP paths to Broker calls and turns the results into JSON replies or HTML pages. Handlers
 * share one ServerState through a pointer. The three /api/v1/user handlers check the launcher key
 * before they reach the Broker, while the browser pages do not ask for it. Redeeming a code at
 * /auth/launcher sets the session cookie that the dashboard route later reads back and has the
 * Broker check.
 */
#include "server/routes.h"

#include <yaml-cpp/yaml.h>

#include "common/files.h"
#include "server/pages.h"

namespace pelorin::standin {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";
constexpr const char* kCookie = "pelorin_session";

void log_info(const ServerState& s, std::string_view location, std::string_view message) {
  append_instance_log(s.instance_dir, "INFO", "pelorin.server", location, message);
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body.dump(), kJson);
}

// Every broker request must carry the launcher key.
bool key_checked(const ServerState& s, const httplib::Request& req, httplib::Response& res) {
  if (s.broker->launcher_key_ok(req.get_header_value("X-Pelorin-Launcher"))) return true;
  log_info(s, "auth/broker.cc:52", "rejected a sign-in request without a valid launcher key");
  // This completes the 401 response, so a handler that gets false must return at once and leave
  // the response alone.
  send(res, {401, {{"code", 401}, {"msg", "launcher key rejected"}}});
  return false;
}

// For "a=1; pelorin_session=xyz" the first part fails to match, the second loses its leading
// space, and "xyz" is returned. The first match wins. A missing cookie and one with an empty value
// both give an empty string.
std::string cookie_value(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    // For the last part semi is npos, and substr then takes everything that is left.
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test guards the index, and requiring "=" right after the name keeps
    // "pelorin_session2=x" from matching.
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

// Fallback values are set first and deployment.yaml then overrides them, so an absent or malformed
// file still yields a usable page. The file is read again on each call, so an edit shows at the
// next page load.
DashboardInfo dashboard_info(const ServerState& s, bool signed_in) {
  DashboardInfo info;
  info.name = s.instance_dir.filename().string();
  info.version = "unknown";
  info.base = s.base;
  info.port = s.port;
  info.signed_in = signed_in;
  if (auto text = read_text(s.instance_dir / "deployment.yaml")) {
    try {
      YAML::Node d = YAML::Load(*text);
      if (d.IsMap() && d["name"] && d["name"].IsScalar()) info.name = d["name"].Scalar();
      // Scalar() returns the text as written, so an unquoted 1.10 stays "1.10". A list or map
      // under the key leaves "unknown" in place.
      if (d.IsMap() && d["core_version"] && d["core_version"].IsScalar()) info.version = d["core_version"].Scalar();
    } catch (const YAML::Exception&) {
      // The page shows what it has.
    }
  }
  return info;
}

}  // namespace

// The handlers keep a pointer to the caller's state, not a copy. It must stay alive, with its
// broker pointer set, for as long as the server handles requests. httplib runs handlers on several
// threads, so they may use the state and the Broker at the same time.
void add_routes(httplib::Server& server, ServerState& state) {
  ServerState* s = &state;

  server.Get("/healthz", [s](const httplib::Request&, httplib::Response& res) {
    // With a delay of 2000 ms, a request after 1500 ms gets 503 and one after 2000 ms gets 200.
    // The default of 0 is ready at once.
    if (std::chrono::steady_clock::now() - s->started_at < s->health_delay) {
      res.status = 503;
      res.set_content("starting\n", "text/plain");
      return;
    }
    res.set_content("ok\n", "text/plain");
  });

  server.Get("/", [s](const httplib::Request& req, httplib::Response& res) {
    std::string session = cookie_value(req, kCookie);
    // Without a cookie the Broker is not asked, and the page is rendered as signed out.
    bool signed_in = !session.empty() && s->broker->dashboard_session_ok(session);
    res.set_content(dashboard_page(dashboard_info(*s, signed_in)), kHtml);
  });

  server.Get("/about", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(message_page("About", "This is the local Pelorin server."), kHtml);
  });

  server.Get("/auth/launcher", [s](const httplib::Request& req, httplib::Response& res) {
    auto session = s->broker->redeem_code(req.get_param_value("code"));
    if (!session) {
      res.status = 401;
      res.set_content(message_page("Sign-in failed", "This sign-in link is not valid or has already been used."),
                      kHtml);
      return;
    }
    log_info(*s, "auth/launcher.cc:31", "dashboard signed in with a one-time code");
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + *session + "; Path=/; HttpOnly; SameSite=Lax");
    res.set_content(message_page("Signed in", "You are signed in to the Pelorin dashboard.") +
                        "<p><a id=\"dashboard\" href=\"/\">Open the dashboard</a></p>",
                    kHtml);
  });

  server.Get("/authorize", [s](const httplib::Request& req, httplib::Response& res) {
    // Only the exact value "deny" declines; a missing or different decision counts as consent.
    bool allow = req.get_param_value("decision") != "deny";
    if (!s->broker->decide(req.get_param_value("handoff"), allow)) {
      res.status = 404;
      res.set_content(message_page("Sign-in not found", "This sign-in request has expired or was already used."),
                      kHtml);
      return;
    }
    log_info(*s, "auth/broker.cc:97", allow ? "sign-in handoff authorized" : "sign-in handoff declined");
    res.set_content(allow ? message_page("Signed in", "You can close this page and return to Pelorin Desktop.")
                          : message_page("Sign-in declined", "You can close this page."),
                    kHtml);
  });

  server.Get("/auth/space/callback", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(message_page("Sign-in finished", "Return to Pelorin Desktop to continue."), kHtml);
  });

  server.Get("/account/sign-in", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(message_page("Pelorin account", "Sign in through Pelorin Desktop to use your account here."),
                    kHtml);
  });

  server.Get("/api/v1/user/space/authorize-url", [s](const httplib::Request& req, httplib::Response& res) {
    // The check comes first so that a rejected request creates no handoff.
    if (!key_checked(*s, req, res)) return;
    Reply reply = s->broker->authorize_url(req.get_param_value("redirect_uri"), req.get_param_value("handoff"));
    if (reply.status == 200) log_info(*s, "auth/broker.cc:71", "sign-in handoff created");
    send(res, reply);
  });

  server.Post("/api/v1/user/space/handoff/poll", [s](const httplib::Request& req, httplib::Response& res) {
    if (!key_checked(*s, req, res)) return;
    // The body is passed on unparsed, and the Broker's status and JSON go back unchanged.
    send(res, s->broker->poll(req.body));
  });

  server.Post("/api/v1/user/launcher-session", [s](const httplib::Request& req, httplib::Response& res) {
    if (!key_checked(*s, req, res)) return;
    // The whole header value is handed over, including the "Bearer" scheme word.
    Reply reply = s->broker->launcher_session(req.get_header_value("Authorization"));
    log_info(*s, "auth/broker.cc:133", reply.status == 200 ? "launcher session opened" : "launcher session refused");
    send(res, reply);
  });
}

}  // namespace pelorin::standin
