// The desktop test's launcher: the real GTK shell with the fixture page
// embedded, and a handful of test commands in place of the launcher's own.
// Everything the shell hands to the application is written as one JSON line
// to the file named by PELORIN_FIXTURE_REPORT.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/context.h"
#include "platform/gtk/gtk_shell.h"

namespace {

using nlohmann::json;

std::mutex g_report_mutex;

void report(const json& line) {
  const char* path = std::getenv("PELORIN_FIXTURE_REPORT");
  if (!path) return;
  std::lock_guard lock(g_report_mutex);
  if (FILE* f = std::fopen(path, "a")) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

json env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v ? json(v) : json();
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

const char* event_name(pelorin::WindowEventKind kind) {
  switch (kind) {
    case pelorin::WindowEventKind::CloseRequested:
      return "close_requested";
    case pelorin::WindowEventKind::Destroyed:
      return "destroyed";
    case pelorin::WindowEventKind::Focused:
      return "focused";
    case pelorin::WindowEventKind::Unfocused:
      return "unfocused";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelorin;
  static GtkShell shell(argc, argv);
  const AppContext context = build_context();

  AppHandlers h;
  h.setup = [] {
    report({{"setup", true}});
    return shell.create_tray("main", "Pelorin",
                             {{"panel", "Open control panel", false}, {"", "", true}, {"quit", "Quit", false}});
  };
  h.on_second_instance = [](std::vector<std::string> args, std::string cwd) {
    report({{"second_instance", {{"args", args}, {"cwd", cwd}}}});
    // A later launch with --emit broadcasts an event to every web view...
    for (const auto& a : args) {
      if (a == "--emit") (void)shell.emit("probe-event", R"({"from":"second launch"})");
      // ... with --emit-many=N sends N numbered events from another thread,
      // which waits for room as the runner does: more than the page may
      // have on its way at once, so they arrive only if every batch is
      // acknowledged ...
      if (a.starts_with("--emit-many=")) {
        const long n = std::strtol(a.c_str() + 12, nullptr, 10);
        std::thread([n] {
          for (long i = 0; i < n; ++i) (void)shell.emit("probe-many", json{{"i", i}, {"n", n}}.dump());
        }).detach();
      }
      // ... and with --tray-menu replaces the tray icon's menu.
      if (a == "--tray-menu")
        report({{"tray_menu_replaced", shell
                                           .set_tray_menu("main", {{"start", "Start", false},
                                                                   {"stop", "Stop", false},
                                                                   {"", "", true},
                                                                   {"quit", "Quit (stops Pelorin)", false}})
                                           .has_value()}});
    }
    (void)shell.window_show("main");
    (void)shell.window_focus("main");
  };
  h.on_window_event = [](const std::string& label, WindowEventKind kind) {
    if (kind == WindowEventKind::CloseRequested || kind == WindowEventKind::Destroyed)
      report({{"window_event", {{"label", label}, {"kind", event_name(kind)}}}});
    return label == "main" && kind == WindowEventKind::CloseRequested;  // the main window only hides
  };
  h.on_run_event = [](const RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested) {
      report({{"run_event", "exit_requested"}, {"code", e.exit_code ? json(*e.exit_code) : json()}});
      return !e.exit_code.has_value();  // refused without a code
    }
    if (e.kind == RunEvent::Kind::Exit) report({{"run_event", "exit"}, {"code", e.exit_code.value_or(0)}});
    if (e.kind == RunEvent::Kind::Ready) report({{"run_event", "ready"}});
    return false;
  };
  h.on_tray_menu = [](const std::string& id) { report({{"tray", id}}); };
  h.on_tray_icon = [](TrayIconEvent) {};
  h.invoke = [](Invocation& request) -> bool {
    const std::string& name = request.name;
    report({{"invoke", name}});
    // Commands come one at a time, on the window's thread.
    static int commands = 0;
    static int statuses = 0;
    const int before = commands++;
    json args = json::object();
    if (auto* j = std::get_if<Invocation::Json>(&request.payload)) args = json::parse(j->text, nullptr, false);
    if (name == "fixture_config") {
      request.reply(
          json{{"remoteImage", env_or_null("PELORIN_FIXTURE_REMOTE_IMAGE")},
               {"storeValue", env_or_null("PELORIN_FIXTURE_STORE")},
               {"secondWindow", env_or_null("PELORIN_FIXTURE_SECOND_WINDOW")},
               {"exitAfterReport",
                std::getenv("PELORIN_FIXTURE_EXIT") ? json(std::atoi(std::getenv("PELORIN_FIXTURE_EXIT"))) : json()}}
              .dump());
    } else if (name == "echo") {
      request.reply(args.dump());
    } else if (name == "echo_bytes") {
      auto* b = std::get_if<Invocation::Bytes>(&request.payload);
      if (!b)
        request.reply(fail("expected a bytes payload"));
      else
        request.reply(json{{"hex", hex(b->data)}}.dump());
    } else if (name == "fail") {
      // "hex" gives the message as bytes, which need not be UTF-8.
      std::string message = args.value("message", "");
      const std::string bytes = args.value("hex", "");
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        message += static_cast<char>(std::stoi(bytes.substr(i, 2), nullptr, 16));
      request.reply(fail(message));
    } else if (name == "status") {
      // Says which ask this is, and how many commands came before it.
      request.reply(json{{"asked", ++statuses}, {"commandsBefore", before}}.dump());
    } else if (name == "later") {
      // Replies from another thread, some time after the handler returned.
      std::thread([reply = request.reply, value = args.value("value", json())] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(value.dump());
      }).detach();
    } else if (name == "emit_event") {
      request.reply("null");
      std::thread([payload = args.value("payload", json()).dump()] {
        (void)shell.emit("fixture-event", payload);
      }).detach();
    } else if (name == "emit_to") {
      request.reply("null");
      (void)shell.emit_to(args.value("label", ""), args.value("event", ""), args.value("payload", json()).dump());
    } else if (name == "report") {
      report({{"report", args}});
      request.reply("null");
    } else if (name == "exit") {
      request.reply("null");
      shell.request_exit(args.value("code", 0));
    } else if (name == "open_window") {
      WindowSpec spec;
      spec.label = args.value("label", "");
      spec.url = args.value("url", "");
      spec.title = "Fixture second window";
      spec.width = 400;
      spec.height = 300;
      // Stands in for a guard: loopback pages load; anything else the user
      // started goes to the opener.
      spec.on_navigation = [](const std::string& url, bool by_user) {
        report({{"navigation", {{"url", url}, {"by_user", by_user}}}});
        if (url.starts_with("http://127.0.0.1:")) return true;
        if (by_user) (void)shell.open_url(url);
        return false;
      };
      auto r = shell.create_window(spec);
      request.reply(r ? Result<std::string>("null") : fail(r.error()));
    } else if (name == "open_url") {
      auto r = shell.open_url(args.value("url", ""));
      request.reply(r ? Result<std::string>("null") : fail(r.error()));
    } else if (name == "open_path") {
      auto r = shell.open_path(args.value("path", ""));
      request.reply(r ? Result<std::string>("null") : fail(r.error()));
    } else if (name == "reveal_path") {
      auto r = shell.reveal_path(args.value("path", ""));
      request.reply(r ? Result<std::string>("null") : fail(r.error()));
    } else {
      return false;
    }
    return true;
  };

  const int code = shell.run(context, std::move(h));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
