// Floods the control-tool runner: a fake tool writes N progress lines (about
// 100 bytes each) to its error stream and a 5 MB envelope to its standard
// output; the lines go through the shell's bounded event queue into the
// batches for the page (everything but the web view: bench/panel_flood.sh
// has that).
// Prints the lines per second, the wall time against `cat` reading the same
// two streams through pipes, and the peak memory for several N (each size
// runs in a fresh process, so every peak is its own).
//
// bench_runner_flood --standin <tool dir> <lines> is the baseline of the
// flood through the window (bench/panel_flood.sh): the same runner and queue
// draining the stand-in tool's flood of <lines> lines, the very lines the
// launcher shows; prints the milliseconds until the last line was batched.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_shell.h"
#include "platform/event_queue.h"
#include "platform/process.h"
#include "plctl/runner.h"

namespace {

using namespace pelorin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The runner's events go the way the desktop shell sends them: into the
// bounded event queue, drained by one consumer that writes each batch out
// as the page takes it. Only the web view is missing.
class QueueShell : public bench::SinkShell {
 public:
  explicit QueueShell(fs::path dir) : SinkShell(std::move(dir)) {
    consumer_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return scheduled_ || stop_; });
          if (!scheduled_ && stop_) return;
          scheduled_ = false;
        }
        for (bool more = true; more;) {
          const EventBatch batch = queue_.take();
          batch_bytes += batch.json.size();
          {
            std::lock_guard lock(mutex_);
            emitted += batch.events;
          }
          drained_.notify_all();
          more = queue_.delivered();
        }
      }
    });
  }
  ~QueueShell() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    consumer_.join();
  }
  // Written into the pending batch on the producer's thread, as the shell
  // does.
  Status_ emit(const std::string& event, const std::string& payload) override {
    return queued(queue_.push(event, payload, true));
  }
  Status_ emit_texts(const std::string& event, std::initializer_list<TextMember> members) override {
    return queued(queue_.push_texts(event, members, true));
  }
  // Waits until the consumer has turned `count` events into batches
  // (without spinning: the benchmark shares its cores with what it measures).
  void drain(std::size_t count) {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return emitted >= count; });
  }

  std::atomic<std::size_t> emitted{0};
  std::atomic<std::size_t> batch_bytes{0};

 private:
  Status_ queued(EventQueue::Pushed pushed) {
    if (pushed == EventQueue::Pushed::NotJson) return fail("the payload is not JSON");
    if (pushed == EventQueue::Pushed::Schedule) {
      std::lock_guard lock(mutex_);
      scheduled_ = true;
      wake_.notify_one();
    }
    return {};
  }

  EventQueue queue_{kPageQueueEvents, kPageQueueBytes};
  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  bool scheduled_ = false, stop_ = false;
  std::thread consumer_;
};

// The fake tool and its two streams, written without holding them in memory.
void write_fixture(const fs::path& dir, long lines) {
  fs::create_directories(dir);
  {
    std::ofstream err(dir / "err", std::ios::binary);
    char line[128];
    for (long i = 0; i < lines; ++i) {
      const int n = std::snprintf(line, sizeof line,
                                  "[%07ld] Downloading component %ld of %ld  ......................................"
                                  "........ 42%%\n",
                                  i, i, lines);
      err.write(line, n);
    }
  }
  {
    std::ofstream out(dir / "out", std::ios::binary);
    out << R"({"ok":true,"data":{"items":[)";
    const std::string item = R"({"name":"package-name-0000","version":"1.2.3","size":123456,"ok":true})";
    const std::size_t count = (5u << 20) / (item.size() + 1);
    for (std::size_t i = 0; i < count; ++i) out << (i ? "," : "") << item;
    out << "]}}\n";
  }
  std::ofstream tool(dir / "plctl", std::ios::binary);
  tool << "#!/bin/sh\ncat '" << (dir / "err").string() << "' >&2\ncat '" << (dir / "out").string() << "'\n";
  tool.close();
  fs::permissions(dir / "plctl", fs::perms::owner_all);
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One size, in this process: prints "lines seconds cat_seconds emitted peak_kib baseline_kib".
int measure(const fs::path& dir, long lines) {
  write_fixture(dir, lines);
  setenv("PATH", "/usr/bin:/bin", 1);
  QueueShell shell(dir);
  const long baseline = peak_kib();

  double best = 1e9, best_cat = 1e9;
  for (int round = 0; round < 3; ++round) {
    shell.emitted = 0;
    auto start = Clock::now();
    auto result = run_plctl(shell, "install", {"install"});
    if (result) shell.drain(static_cast<std::size_t>(lines));
    best = std::min(best, seconds_since(start));
    if (!result || shell.emitted != static_cast<std::size_t>(lines)) {
      std::fprintf(stderr, "run failed: %s (emitted %zu)\n", result ? "wrong count" : result.error().c_str(),
                   shell.emitted.load());
      return 1;
    }

    // The baseline reads the same two streams through pipes the same way:
    // one `cat` on each, writing where nothing waits.
    ProcessSpec cat;
    cat.program = "/bin/sh";
    cat.args = {"-c", "( '" + (dir / "plctl").string() + "' 2>&3 | cat >/dev/null ) 3>&1 | cat >/dev/null"};
    cat.out = Stdio::Null;
    cat.err = Stdio::Null;
    start = Clock::now();
    auto child = Child::spawn(cat);
    if (!child || !(*child)->wait()) return 1;
    best_cat = std::min(best_cat, seconds_since(start));
  }
  std::printf("%ld %.4f %.4f %zu %ld %ld\n", lines, best, best_cat, shell.emitted.load(), peak_kib(), baseline);
  return 0;
}

// The stand-in's install writes its flood at once, then sleeps
// (PLCTL_STANDIN_FLOOD): the clock stops when the consumer has batched the
// flood's last line, and the sleeping tool is ended.
int drain_standin(const fs::path& tool_dir, long lines) {
  setenv("PLCTL_STANDIN_FLOOD", std::to_string(lines).c_str(), 1);
  char tmpl[] = "/tmp/pelorin-bench-drain-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  setenv("PELORIN_HOME", home.c_str(), 1);
  QueueShell shell(tool_dir);
  const auto start = Clock::now();
  std::thread run([&] {
    (void)run_plctl(shell, "install",
                    {"install", "--dir", (home / "instances" / "desktop").string(), "--port", "1", "--yes"});
  });
  shell.drain(static_cast<std::size_t>(lines));
  const double ms = seconds_since(start) * 1000;
  if (const auto pid = lock_running_pid().get()) ::kill(*pid, SIGKILL);
  run.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  std::printf("%.1f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return measure(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--standin") return drain_standin(argv[2], std::atol(argv[3]));

  char tmpl[] = "/tmp/pelorin-bench-flood-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  std::printf("runner flood: progress lines of ~100 bytes on stderr plus a 5 MB envelope\n");
  std::printf("%10s %10s %12s %9s %9s %12s %12s\n", "lines", "stderr MB", "lines/s", "run s", "cat s", "run/cat",
              "peak MiB");
  int status = 0;
  for (long lines : {100000L, 200000L, 400000L}) {
    ProcessSpec self;
    self.program = fs::read_symlink("/proc/self/exe");
    self.args = {"--one", (root / std::to_string(lines)).string(), std::to_string(lines)};
    auto out = run_to_end(self);
    long n = 0, emitted = 0, peak = 0, baseline = 0;
    double run_s = 0, cat_s = 0;
    if (!out || out->status.code != 0 ||
        std::sscanf(out->out.c_str(), "%ld %lf %lf %ld %ld %ld", &n, &run_s, &cat_s, &emitted, &peak, &baseline) != 6) {
      std::printf("%10ld  failed: %s\n", lines, out ? out->err.c_str() : out.error().c_str());
      status = 1;
      continue;
    }
    const double mb = static_cast<double>(fs::file_size(root / std::to_string(lines) / "err")) / 1e6;
    std::printf("%10ld %10.1f %12.0f %9.3f %9.3f %12.1f %12.1f\n", n, mb, n / run_s, run_s, cat_s, run_s / cat_s,
                peak / 1024.0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("peak memory is the whole process's high-water mark; it must not grow with the line count\n");
  return status;
}
