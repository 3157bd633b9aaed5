/*
 * Drives the launcher from one queue of jobs. A reader thread turns each input line into a job,
 * and the thread inside run() takes the jobs one by one, parses the line in handle_line() and
 * calls the matching handler. Desktop actions update a small model of windows and trays and print
 * a line through write_line(). Output, queue and model each have their own mutex, and handlers are
 * called with none of them held, so a handler may call back into the shell. An exit goes through
 * exit_requested(), where the handlers can refuse it.
 */
#include "platform/headless/headless_shell.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_text.h"
#include "platform/paths.h"

namespace pelorin {

using nlohmann::json;

namespace {

// Collects six bits per character and emits a byte once eight are there. For `TWFu` the values are
// 19, 22, 5, 46: after two characters the buffer is 1238 with 12 bits, and 1238 >> 4 is 77, `M`;
// the rest gives `an`. Decoding stops at the first `=` and drops leftover bits, so `TQ==` gives
// `M`. A character outside the alphabet, a space included, yields nullopt.
std::optional<std::string> base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top of the unsigned buffer, which is harmless: only the lowest
    // `bits` bits are still to be written.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<TrayIconEvent> icon_event(const std::string& name) {
  static const std::map<std::string, TrayIconEvent> names = {
      {"left_up", TrayIconEvent::LeftUp},   {"left_down", TrayIconEvent::LeftDown},
      {"right_up", TrayIconEvent::RightUp}, {"double_click", TrayIconEvent::DoubleClick},
      {"enter", TrayIconEvent::Enter},      {"move", TrayIconEvent::Move},
      {"leave", TrayIconEvent::Leave}};
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

json menu_json(const std::vector<MenuEntry>& menu) {
  json items = json::array();
  for (const auto& e : menu) {
    if (e.separator)
      items.push_back({{"separator", true}});
    else
      items.push_back(json::object({{"id", e.id}, {"text", e.text}}));
  }
  return items;
}
}  // namespace

// The lock keeps lines from different threads whole, and the flush lets a reader on the other end
// of a pipe see each line at once.
void HeadlessShell::write_line(const std::string& line) {
  std::lock_guard lock(out_mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int HeadlessShell::run(const AppContext& context, AppHandlers handlers) {
  handlers_ = std::move(handlers);
  identifier_ = context.identifier;

  // The windows the configuration creates at start.
  WindowSpec main;
  // Created ahead of setup(), so that setup can already find this window by its label.
  main.label = context.main_window.label;
  main.url = context.main_window.url;
  main.title = context.main_window.title;
  main.width = context.main_window.width;
  main.height = context.main_window.height;
  main.min_width = context.main_window.min_width;
  main.min_height = context.main_window.min_height;
  (void)create_window(main);

  if (auto ok = handlers_.setup(); !ok) {
    std::fprintf(stderr, "setup failed: %s\n", ok.error().c_str());
    return 1;
  }
  // Printed once setup has succeeded. Jobs that setup queued run after this line, when the loop
  // below starts.
  write_line(R"({"ready":true})");

  // Detached because it can be blocked in getline when run() returns. It goes on using this
  // object, which therefore has to outlive it.
  std::thread(&HeadlessShell::reader_loop, this).detach();

  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // Quitting comes before waiting jobs: whatever is still queued then is dropped.
      if (quit_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the queue unlocked, since a job may itself call run_on_main() or exit_requested(),
    // which take the same mutex.
    job();
  }
  std::fflush(stdout);
  return exit_code_;
}

void HeadlessShell::reader_loop() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // The line is captured by value, as getline overwrites the variable while the job may still be
    // waiting.
    run_on_main([this, line] { handle_line(line); });
  }
  // End of input counts as an exit request with code 0.
  run_on_main([this] { exit_requested(0); });
}

void HeadlessShell::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_one();
}

void HeadlessShell::handle_line(const std::string& line) {
  // With exceptions switched off, a parse error gives a discarded value, which is not an object,
  // so broken text and valid non-objects such as `[1]` both end here.
  json msg = json::parse(line, nullptr, false);
  if (!msg.is_object()) {
    std::fprintf(stderr, "headless: ignoring a line that is not a JSON object\n");
    return;
  }
  try {
    if (msg.contains("invoke")) {
      // Echoed in the answer so that the sender can match the two; without an id the answer
      // carries null.
      json id = msg.value("id", json());
      Invocation request;
      request.name = msg.at("invoke").get<std::string>();
      if (msg.contains("bytes")) {
        auto bytes = base64_decode(msg.at("bytes").get<std::string>());
        if (!bytes) {
          write_line(R"({"id":)" + id.dump() + R"(,"error":"invalid base64 payload"})");
          return;
        }
        request.payload = Invocation::Bytes{*bytes};
      } else {
        request.payload = Invocation::Json{msg.contains("args") ? msg.at("args").dump() : "{}"};
      }
      // The reply may outlive this call, so it holds the id as its own text instead of referring
      // to the local value.
      std::string id_text = id.dump();
      // A successful result is pasted in as it stands and must already be JSON, while an error is
      // plain text and gets quoted.
      request.reply = [this, id_text](Result<std::string> result) {
        if (result)
          write_line(R"({"id":)" + id_text + R"(,"ok":)" + *result + "}");
        else
          write_line(R"({"id":)" + id_text + R"(,"error":)" + json_string(result.error()) + "}");
      };
      // False means that no command took the request, so the shell answers in its place.
      if (!handlers_.invoke(request)) request.reply(fail("Command " + request.name + " not found"));
    } else if (msg.contains("tray")) {
      handlers_.on_tray_menu(msg.at("tray").get<std::string>());
    } else if (msg.contains("tray_icon")) {
      auto e = icon_event(msg.at("tray_icon").get<std::string>());
      if (!e) return;
      // Like a desktop tray, the shell opens the menu on the secondary click
      // by itself; the handler sees the click all the same.
      if (*e == TrayIconEvent::RightUp) {
        std::optional<std::string> tray;
        {
          // The id is copied out under the lock, and the line is written after it is released. The
          // first tray created stands for all of them.
          std::lock_guard lock(state_mutex_);
          if (!trays_.empty()) tray = trays_.front();
        }
        if (tray) write_line(json{{"shell", "tray_menu_open"}, {"id", *tray}}.dump());
      }
      handlers_.on_tray_icon(*e);
    } else if (msg.contains("close")) {
      const std::string label = msg.at("close").get<std::string>();
      bool known;
      {
        std::lock_guard lock(state_mutex_);
        known = windows_.contains(label);
      }
      if (!known) return;
      // A true answer keeps the window open. Otherwise it leaves the model before Destroyed is
      // sent, so a handler asking has_window() at that point gets false.
      if (!handlers_.on_window_event(label, WindowEventKind::CloseRequested)) {
        {
          std::lock_guard lock(state_mutex_);
          windows_.erase(label);
        }
        write_line(R"({"shell":"window_close","label":)" + json_string(label) + "}");
        handlers_.on_window_event(label, WindowEventKind::Destroyed);
      }
    } else if (msg.contains("second_instance")) {
      const json& si = msg.at("second_instance");
      handlers_.on_second_instance(si.value("args", std::vector<std::string>{}), si.value("cwd", std::string()));
    } else if (msg.contains("reopen")) {
      handlers_.on_run_event(RunEvent{RunEvent::Kind::Reopen, std::nullopt});
    } else if (msg.contains("exit_requested")) {
      const json& code = msg.at("exit_requested");
      // An integer is passed on as the exit code; another value, such as null, asks to exit
      // without one.
      exit_requested(code.is_number_integer() ? std::optional<int>(code.get<int>()) : std::nullopt);
    } else if (msg.contains("navigate")) {
      const std::string url = msg.at("navigate").get<std::string>();
      const bool by_user = msg.value("by_user", true);
      std::function<bool(const std::string&, bool)> guard;
      {
        // The guard is copied so that it can run after the lock is released. When several windows
        // have one, the last in label order is used; with none, the navigation is allowed.
        std::lock_guard lock(state_mutex_);
        for (auto& [label, w] : windows_)
          if (w.spec.on_navigation) guard = w.spec.on_navigation;
      }
      const bool allow = guard ? guard(url, by_user) : true;
      write_line(json{{"navigation", url}, {"allow", allow}}.dump());
    } else if (msg.contains("opener_fail")) {
      const json& v = msg.at("opener_fail");
      std::lock_guard lock(state_mutex_);
      // A string makes the opener calls that follow fail with that text; another value, such as
      // null, lets them succeed again.
      opener_failure_ = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    } else {
      std::fprintf(stderr, "headless: unknown line %s\n", line.c_str());
    }
  } catch (const json::exception& e) {
    std::fprintf(stderr, "headless: malformed line: %s\n", e.what());
  }
}

// Asks first, then announces the end: a true answer to ExitRequested cancels it, otherwise the
// handlers get Exit before the loop is told to stop. A missing code becomes 0. It has to be
// entered without queue_mutex_, which it takes itself.
void HeadlessShell::exit_requested(std::optional<int> code) {
  RunEvent request{RunEvent::Kind::ExitRequested, code};
  if (handlers_.on_run_event(request)) return;  // refused
  const int c = code.value_or(0);
  handlers_.on_run_event(RunEvent{RunEvent::Kind::Exit, c});
  std::lock_guard lock(queue_mutex_);
  exit_code_ = c;
  quit_ = true;
  queue_cv_.notify_one();
}

void HeadlessShell::request_exit(int code) {
  write_line(R"({"shell":"exit","code":)" + std::to_string(code) + "}");
  // Queued instead of called directly, so the caller finishes first and the exit handlers run on
  // the main loop's thread.
  run_on_main([this, code] { exit_requested(code); });
}

// The payload is inserted unquoted, so callers must pass complete JSON; the event name is escaped
// here.
Status_ HeadlessShell::emit(const std::string& event, const std::string& payload_json) {
  write_line(R"({"event":)" + json_string(event) + R"(,"target":"all","payload":)" + payload_json + "}");
  return {};
}

Status_ HeadlessShell::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  write_line(R"({"event":)" + json_string(event) + R"(,"target":)" + json_string(label) + R"(,"payload":)" +
             payload_json + "}");
  return {};
}

bool HeadlessShell::has_window(const std::string& label) {
  std::lock_guard lock(state_mutex_);
  return windows_.contains(label);
}

// The action goes into the line unescaped and so must be a plain name, like the literals passed
// below; the label is quoted.
Status_ HeadlessShell::window_action(const char* action, const std::string& label) {
  if (!has_window(label)) return fail("window not found: " + label);
  write_line(std::string(R"({"shell":")") + action + R"(","label":)" + json_string(label) + "}");
  return {};
}

Status_ HeadlessShell::window_unminimize(const std::string& l) { return window_action("window_unminimize", l); }
Status_ HeadlessShell::window_show(const std::string& l) { return window_action("window_show", l); }
Status_ HeadlessShell::window_focus(const std::string& l) { return window_action("window_focus", l); }
Status_ HeadlessShell::window_hide(const std::string& l) { return window_action("window_hide", l); }

Status_ HeadlessShell::window_navigate(const std::string& label, const std::string& url) {
  if (!has_window(label)) return fail("window not found: " + label);
  write_line(json{{"shell", "window_navigate"}, {"label", label}, {"url", url}}.dump());
  return {};
}

std::vector<std::string> HeadlessShell::webview_windows() {
  std::lock_guard lock(state_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

Status_ HeadlessShell::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(state_mutex_);
    // The check and the insertion share one lock, so two calls with the same label cannot both
    // succeed.
    if (windows_.contains(spec.label)) return fail("a webview with label `" + spec.label + "` already exists");
    windows_[spec.label] = Window{spec};
  }
  json line = {{"shell", "window_create"},    {"label", spec.label},           {"url", spec.url},
               {"title", spec.title},         {"width", spec.width},           {"height", spec.height},
               {"min_width", spec.min_width}, {"min_height", spec.min_height}, {"center", spec.center}};
  if (!spec.init_script.empty()) line["init_script"] = spec.init_script;
  write_line(compact_json(line));
  return {};
}

Status_ HeadlessShell::create_tray(const std::string& id, const std::string& tooltip,
                                   const std::vector<MenuEntry>& menu) {
  {
    std::lock_guard lock(state_mutex_);
    // Recorded first, because set_tray_menu() rejects an id that is not in the list.
    trays_.push_back(id);
  }
  write_line(json{{"shell", "tray_create"}, {"id", id}, {"tooltip", tooltip}}.dump());
  return set_tray_menu(id, menu);
}

Status_ HeadlessShell::set_tray_menu(const std::string& id, const std::vector<MenuEntry>& menu) {
  {
    std::lock_guard lock(state_mutex_);
    if (std::find(trays_.begin(), trays_.end(), id) == trays_.end()) return fail("tray icon not found: " + id);
  }
  // Invalid UTF-8 in a menu text is replaced instead of making dump() throw.
  write_line(json{{"shell", "tray_menu"}, {"id", id}, {"items", menu_json(menu)}}.dump(-1, ' ', false,
                                                                                       json::error_handler_t::replace));
  return {};
}

// While a failure text is set, it returns that as the error and prints no line.
Status_ HeadlessShell::opener(const char* action, const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(state_mutex_);
    if (opener_failure_) return fail(*opener_failure_);
  }
  write_line(compact_json(json{{"shell", action}, {key, value}}));
  return {};
}

Status_ HeadlessShell::open_url(const std::string& url) { return opener("open_url", "url", url); }
Status_ HeadlessShell::open_path(const std::filesystem::path& p) { return opener("open_path", "path", p.native()); }
Status_ HeadlessShell::reveal_path(const std::filesystem::path& p) { return opener("reveal_path", "path", p.native()); }

// Depends on the identifier that run() stores, so it is meaningful only once run() has begun.
Result<std::filesystem::path> HeadlessShell::app_data_dir() { return app_data_dir_for(identifier_); }
Result<std::filesystem::path> HeadlessShell::executable_dir() { return current_executable_dir(); }

}  // namespace pelorin
