// Local server stand-in: a development and test double of the Pelorin
// server that the control-tool stand-in starts.
//
//   pelorin-standin-server --port N --instance-dir D
//
// Listens on 127.0.0.1 only. With --port 0 it picks a free port and prints
// it as the first line of standard output. Ends on TERM, INT or HUP, and on
// its own once D no longer exists. Log lines go to D/logs/pelorin.log.
//
// Addresses:
//   GET  /healthz                             200 "ok"
//   GET  /                                    the dashboard page
//   GET  /auth/launcher?code=C                signs the dashboard in with a
//                                             one-time code (sets a cookie)
//   GET  /api/v1/user/space/authorize-url     new handoff: data.authorize_url
//                                             (this server's /authorize page),
//                                             data.handoff.{id,secret,expires_in}
//   POST /api/v1/user/space/handoff/poll      {"id","secret"}: data.status
//                                             pending | completed
//                                             (data.result.token) | failed
//                                             (data.error.code/msg); 404 when
//                                             gone or expired
//   POST /api/v1/user/launcher-session        Authorization: Bearer TOKEN:
//                                             {"code":0,"data":{"code":C}}, or
//                                             401 for an unknown token
//   GET  /authorize?handoff=ID[&decision=deny]  completes (or declines) a
//                                             pending handoff
//   GET  /auth/space/callback, /account/sign-in, /about   plain pages
// The three /api/v1/user requests need X-Pelorin-Launcher equal to the
// trimmed content of D/data/desktop-launcher.key, else 401. Session tokens
// are kept as SHA-256 digests in D/data/standin-sessions.json, so they
// survive restarts; deleting that file revokes them.
//
// Test switches (environment variables):
//   PELORIN_STANDIN_POLL_STATUS=n       answer every poll with status n
//                                       (for example 404 or 429)
//   PELORIN_STANDIN_AUTO_AUTHORIZE=1    complete a handoff at its first poll,
//                                       without a visit to /authorize
//   PELORIN_STANDIN_HANDOFF_FAIL=text   complete handoffs as failed with
//                                       data.error.msg = text
//   PELORIN_STANDIN_EXPIRES_IN=n        handoff lifetime in seconds (600)
//   PELORIN_STANDIN_HEALTH_DELAY_MS=n   /healthz answers 503 for the first
//                                       n ms
#include <httplib.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/stop_watch.h"
#include "server/broker.h"
#include "server/routes.h"

namespace {

using namespace pelorin::standin;

std::optional<long> number(const char* text, long min, long max) {
  if (!text || !*text) return std::nullopt;
  std::string_view s = text;
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

int usage(const std::string& message) {
  std::cerr << "pelorin-standin-server: " << message << "\n"
            << "usage: pelorin-standin-server --port N --instance-dir D\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<long> port;
  std::filesystem::path dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--port" || a == "--instance-dir") && i + 1 < argc) {
      if (a == "--port") {
        port = number(argv[++i], 0, 65535);
        if (!port) return usage("--port needs a number from 0 to 65535");
      } else {
        dir = argv[++i];
      }
    } else {
      return usage("unexpected argument " + std::string(a));
    }
  }
  if (!port || dir.empty()) return usage("--port and --instance-dir are required");
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return usage("no such directory: " + dir.string());

  BrokerOptions options;
  if (auto v = number(std::getenv("PELORIN_STANDIN_POLL_STATUS"), 100, 599))
    options.forced_poll_status = static_cast<int>(*v);
  if (const char* v = std::getenv("PELORIN_STANDIN_AUTO_AUTHORIZE"))
    options.auto_authorize = std::string_view(v) == "1";
  if (const char* v = std::getenv("PELORIN_STANDIN_HANDOFF_FAIL")) options.fail_message = v;
  if (auto v = number(std::getenv("PELORIN_STANDIN_EXPIRES_IN"), 0, 86400)) options.expires_in = static_cast<int>(*v);

  block_stop_signals();
  httplib::Server server;
  int bound = 0;
  if (*port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", static_cast<int>(*port))) {
    bound = static_cast<int>(*port);
  }
  if (bound <= 0) {
    std::string msg = "cannot listen on 127.0.0.1:" + std::to_string(*port);
    append_instance_log(dir, "ERROR", "pelorin.server", "server/main.cc:40", msg);
    std::cerr << "pelorin-standin-server: " << msg << "\n";
    return 1;
  }
  if (*port == 0) {
    std::printf("%d\n", bound);
    std::fflush(stdout);
  }

  ServerState state;
  state.instance_dir = dir;
  state.port = bound;
  state.base = "http://127.0.0.1:" + std::to_string(bound);
  state.started_at = std::chrono::steady_clock::now();
  if (auto v = number(std::getenv("PELORIN_STANDIN_HEALTH_DELAY_MS"), 0, 3'600'000)) {
    state.health_delay = std::chrono::milliseconds(*v);
  }
  Broker broker(dir, state.base, options);
  state.broker = &broker;
  add_routes(server, state);

  std::atomic<bool> finished{false};
  {
    // stop() does nothing before the listening loop runs, so keep asking
    // until the loop has ended.
    StopWatcher watcher(
        [&] {
          while (!finished.load()) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        },
        [&] {
          std::error_code e;
          return std::filesystem::exists(dir, e);
        });
    append_instance_log(dir, "INFO", "pelorin.server", "server/main.cc:72", "listening on " + state.base);
    server.listen_after_bind();
    finished.store(true);
  }
  append_instance_log(dir, "INFO", "pelorin.server", "server/main.cc:77", "server stopped");
  return 0;
}
