// The progress flood through the real desktop window: the GTK shell with the
// real panel, the panel answered as during an install, and a fake control
// tool that writes N progress lines. The runner's events go through the
// shell's event path into the page, exactly as in the launcher. For each N
// it prints how long until the panel's log shows the last line and the peak
// memory (PSS) of the whole process tree, against the runner's own drain
// time for the same tool with no window behind it; each is the median of
// three rounds (the memory figures those of the round with the median rise,
// each round's rise over the settled memory before it). The page itself
// notes when the last line is in the log box, in the frame that draws it, so
// watching for it costs the page a look at the box's text when it changes
// instead of a script call every few milliseconds. It also times the
// command round trip from the page through the window (`status`, answered
// at once).
//
// usage: bench-panel-flood <lines>...   (run inside a display; bench/panel_flood.sh)
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../bench_shell.h"
#include "app/context.h"
#include "platform/gtk/gtk_shell.h"
#include "plctl/runner.h"

namespace {

using namespace pelorin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr int kRounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string list(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : " / ") + std::to_string(static_cast<long>(x + 0.5));
  return out;
}

// The last line names its round, so a round never takes the one before's
// for its own.
std::string last_line(long lines, int round) {
  return "flood line " + std::to_string(lines) + " of " + std::to_string(lines) + " done, round " +
         std::to_string(round);
}

// N lines of about 100 bytes, the last one recognisable.
fs::path write_lines(const fs::path& dir, long lines, int round) {
  const fs::path file = dir / ("err-" + std::to_string(lines));
  std::ofstream out(file, std::ios::binary);
  char line[160];
  for (long i = 1; i < lines; ++i) {
    const int n = std::snprintf(
        line, sizeof line, "[%07ld] Building wheel for component-%ld  ..................................... %ld%%\n", i,
        i, i * 100 / lines);
    out.write(line, n);
  }
  out << last_line(lines, round) << "\n";
  return file;
}

void write_tool(const fs::path& dir) {
  std::ofstream tool(dir / "plctl", std::ios::binary);
  tool << "#!/bin/sh\ncat \"$2\" >&2\necho '{\"ok\":true,\"data\":null}'\n";
  tool.close();
  fs::permissions(dir / "plctl", fs::perms::owner_all);
}

// --- memory of the process tree -------------------------------------------

std::vector<int> tree_of(int root) {
  std::vector<int> pids{root};
  for (bool grew = true; grew;) {
    grew = false;
    DIR* proc = opendir("/proc");
    while (proc) {
      dirent* e = readdir(proc);
      if (!e) break;
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || std::find(pids.begin(), pids.end(), pid) != pids.end()) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = -1;
      std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid);
      if (std::find(pids.begin(), pids.end(), ppid) != pids.end()) {
        pids.push_back(pid);
        grew = true;
      }
    }
    if (proc) closedir(proc);
  }
  return pids;
}

long tree_pss_kb() {
  long total = 0;
  for (int pid : tree_of(getpid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) {
        total += std::atol(line.c_str() + 4);
        break;
      }
  }
  return total;
}

// The tree's memory once it has settled: four readings over a second within
// 1 MiB of each other (20 s at most). A round leaves garbage that the page's
// collector and allocators hand back over the next seconds; an idle figure
// taken before that still holds it, the next round reuses that memory, and
// its rise looks smaller than it is.
long settled_pss_kb() {
  std::vector<long> seen;
  const auto start = Clock::now();
  for (;;) {
    seen.push_back(tree_pss_kb());
    if (seen.size() >= 4) {
      const auto [low, high] = std::minmax_element(seen.end() - 4, seen.end());
      if (*high - *low <= 1024) return seen.back();
      if (ms_since(start) > 20000) {
        std::fputs("the tree's memory did not settle within 20 s; idle is its last reading\n", stderr);
        return seen.back();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The flood's tools sit outside the launcher's directory; events go to the
// real shell.
class FloodShell : public bench::SinkShell {
 public:
  FloodShell(GtkShell& gtk, fs::path dir) : SinkShell(std::move(dir)), gtk_(gtk) {}
  Status_ emit(const std::string& e, const std::string& p) override { return gtk_.emit(e, p); }
  Status_ emit_to(const std::string& l, const std::string& e, const std::string& p) override {
    return gtk_.emit_to(l, e, p);
  }

 private:
  GtkShell& gtk_;
};

GtkShell* g_shell = nullptr;

WebKitWebView* panel_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) {
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

// Runs an async function body in the page and gives its result as text ("" on
// failure). Called from the controller thread.
std::string in_page(const std::string& body) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  g_shell->run_on_main([body, done] {
    WebKitWebView* view = panel_view();
    if (!view) {
      done->set_value("");
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* v, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
          GError* error = nullptr;
          std::string text;
          if (JSCValue* value =
                  webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), result, &error)) {
            char* s = jsc_value_to_string(value);
            text = s ? s : "";
            g_free(s);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          (*p)->set_value(text);
          delete p;
        },
        new std::shared_ptr<std::promise<std::string>>(done));
  });
  return answer.get();
}

bool wait_in_page(const std::string& condition, double limit_ms) {
  const auto start = Clock::now();
  while (ms_since(start) < limit_ms) {
    if (in_page("return !!(" + condition + ");") == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int controller(const fs::path& dir, const std::vector<long>& sizes) {
  if (!wait_in_page("document.querySelector('[data-testid=\"log-box\"]')", 30000)) {
    std::fputs("the panel never showed the install log\n", stderr);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The bridge: command round trips from the page through the window.
  const std::string per_call = in_page(
      "const n = 200, t = performance.now();"
      "for (let i = 0; i < n; i++) await fetch('ipc://localhost/status', {method: 'POST', headers: {'Content-Type': "
      "'application/json'}, body: '{}'}).then((r) => r.text());"
      "return ((performance.now() - t) / n).toFixed(3);");
  std::printf("status round trip from the page through the window: %s ms\n", per_call.c_str());

  int status = 0;
  for (long lines : sizes) {
    struct Memory {
      double rise, idle, peak;  // MiB
    };
    std::vector<double> drains, shows, runners;
    std::vector<Memory> memory;
    for (int round = 0; round < kRounds; ++round) {
      const fs::path file = write_lines(dir, lines, round);
      // The runner alone: the same tool and lines, events to nowhere.
      bench::SinkShell sink(dir);
      auto start = Clock::now();
      if (!run_plctl(sink, "install", {"install", file.string()})) return 1;
      drains.push_back(ms_since(start));

      // The page stamps the frame that first shows the last line (wall
      // clock, as the controller's).
      in_page("window.__floodShownAt = 0; const last = '" + last_line(lines, round) +
              "';"
              "const box = document.querySelector('[data-testid=\"log-box\"]');"
              "const seen = new MutationObserver(() => {"
              "  if (!box.textContent.includes(last)) return;"
              "  seen.disconnect();"
              "  requestAnimationFrame(() => { window.__floodShownAt = performance.timeOrigin + performance.now(); });"
              "});"
              "seen.observe(box, { childList: true, characterData: true, subtree: true });"
              "return 1;");
      const long idle_kb = settled_pss_kb();
      std::atomic<bool> sampling{true};
      std::atomic<long> peak_kb{idle_kb};
      std::thread sampler([&] {
        while (sampling) {
          peak_kb = std::max(peak_kb.load(), tree_pss_kb());
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      FloodShell flood(*g_shell, dir);
      const double wall_start = wall_ms();
      start = Clock::now();
      const bool ran = static_cast<bool>(run_plctl(flood, "install", {"install", file.string()}));
      runners.push_back(ms_since(start));
      double shown_at = 0;
      while (ran && ms_since(start) < 600000) {
        shown_at = std::atof(in_page("return String(window.__floodShownAt);").c_str());
        if (shown_at > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sampling = false;
      sampler.join();
      if (!ran || shown_at <= 0) {
        std::printf("%ld lines: %s\n", lines, ran ? "the last line never showed" : "the run failed");
        status = 1;
        break;
      }
      shows.push_back(shown_at - wall_start);
      memory.push_back({(peak_kb - idle_kb) / 1024.0, idle_kb / 1024.0, peak_kb / 1024.0});
    }
    if (shows.size() != kRounds) continue;
    const double shown_ms = median(shows), drain_ms = median(drains);
    std::vector<double> rises;
    for (const Memory& m : memory) rises.push_back(m.rise);
    auto by_rise = memory;
    std::sort(by_rise.begin(), by_rise.end(), [](const Memory& a, const Memory& b) { return a.rise < b.rise; });
    const Memory mid = by_rise[by_rise.size() / 2];
    std::printf(
        "%ld lines: panel shows the last line after %.0f ms (runner done after %.0f ms); runner alone %.0f ms; "
        "ratio %.2f (target <= 2.0); tree PSS idle %.1f MiB, peak %.1f MiB, +%.1f MiB (target <= 50)\n"
        "    rounds: shown %s ms, runner alone %s ms, peak rise %s MiB\n",
        lines, shown_ms, median(runners), drain_ms, shown_ms / drain_ms, mid.idle, mid.peak, mid.rise,
        list(shows).c_str(), list(drains).c_str(), list(rises).c_str());
    if (lines <= 1000)
      std::printf("%ld lines: caught up after %.0f ms; ratio to 500 ms %.2f (target <= 1.0)\n", lines, shown_ms,
                  shown_ms / 500.0);
    std::fflush(stdout);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1000, 200000};

  char tmpl[] = "/tmp/pelorin-bench-panel-flood-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  write_tool(dir);

  static GtkShell shell(1, argv);
  g_shell = &shell;
  const AppContext context = build_context();
  std::atomic<int> result{1};
  std::thread control;

  AppHandlers h;
  h.invoke = [](Invocation& call) {
    if (call.name == "status")
      call.reply(std::string(R"({"phase":"installing","version":null,"endpoint":null,)"
                             R"("instance_dir":"/home/user/.pelorin/instances/desktop","last_error":null,)"
                             R"("app_version":"0.1.0-beta.2"})"));
    else if (call.name == "log_tail")
      call.reply(std::string(R"("")"));
    else if (call.name == "download_bytes")
      call.reply(std::string("0"));
    else
      call.reply(std::string("null"));
    return true;
  };
  h.setup = [&] {
    control = std::thread([&] {
      result = controller(dir, sizes);
      shell.request_exit(0);
    });
    return Status_{};
  };
  h.on_run_event = [](const RunEvent&) { return false; };
  h.on_window_event = [](const std::string&, WindowEventKind) { return false; };
  shell.run(context, std::move(h));
  if (control.joinable()) control.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}
