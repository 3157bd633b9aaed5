// Telemetry collector stand-in for tests:
//
//   pelorin-standin-collector --port N --out FILE [--status CODE]
//
// Listens on 127.0.0.1. Every POST, to any path, is answered with CODE
// (204 by default) and its body is appended to FILE as one line (line
// breaks inside the body become blanks, which keeps JSON bodies valid).
// With --port 0 it picks a free port and prints it as the first line of
// standard output. GET /healthz answers 200. Ends on TERM, INT or HUP.
#include <httplib.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/stop_watch.h"

namespace {

using namespace pelorin::standin;

std::optional<int> number(std::string_view s, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

int usage(const std::string& message) {
  std::cerr << "pelorin-standin-collector: " << message << "\n"
            << "usage: pelorin-standin-collector --port N --out FILE [--status CODE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> port;
  std::optional<int> status = 204;
  std::filesystem::path out;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage("unexpected argument " + std::string(a));
    if (a == "--port") {
      port = number(argv[++i], 0, 65535);
      if (!port) return usage("--port needs a number from 0 to 65535");
    } else if (a == "--out") {
      out = argv[++i];
    } else if (a == "--status") {
      status = number(argv[++i], 100, 599);
      if (!status) return usage("--status needs an HTTP status code");
    } else {
      return usage("unexpected argument " + std::string(a));
    }
  }
  if (!port || out.empty()) return usage("--port and --out are required");
  if (auto st = append_text(out, ""); !st) return usage(st.error());

  block_stop_signals();
  httplib::Server server;
  int bound = 0;
  if (*port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", *port)) {
    bound = *port;
  }
  if (bound <= 0) {
    std::cerr << "pelorin-standin-collector: cannot listen on 127.0.0.1:" << *port << "\n";
    return 1;
  }
  if (*port == 0) {
    std::printf("%d\n", bound);
    std::fflush(stdout);
  }

  std::mutex write_mutex;
  server.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::string line = req.body;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    {
      std::lock_guard lock(write_mutex);
      if (auto st = append_text(out, line); !st) {
        res.status = 500;
        return;
      }
    }
    res.status = *status;
  });
  server.Get("/healthz",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });

  std::atomic<bool> finished{false};
  {
    StopWatcher watcher(
        [&] {
          while (!finished.load()) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        },
        [] { return true; });
    server.listen_after_bind();
    finished.store(true);
  }
  return 0;
}
