// What hostile files and a hostile control tool cost the launcher: a YAML
// file nested 100,000 flow levels deep, a 10 MB flow list and a 100 MB scalar
// in deployment.yaml (read at every status poll) and in config.yaml (read by
// the settings view), and a tool that writes a 100 MB error message or 1 GB
// on its standard output. Each case runs in a fresh process and prints its
// wall time, its peak memory and the size of what it would hand the panel.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/get_settings.h"
#include "bench_shell.h"
#include "common/json_text.h"
#include "instance/deployment.h"
#include "instance/home.h"
#include "platform/process.h"
#include "plctl/runner.h"

namespace {

using namespace pelorin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes `count` copies of `piece` between `head` and `foot`, a piece at a time.
void write_repeated(const fs::path& path, const std::string& head, const std::string& piece, std::size_t count,
                    const std::string& foot) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << head;
  for (std::size_t i = 0; i < count; ++i) out << piece;
  out << foot;
}

const std::string kRecord = "port: 8080\nendpoint: http://127.0.0.1:8080\ncore_version: 1.2.3\n";

void deep_file(const fs::path& path, const std::string& head, std::size_t depth = 100'000) {
  write_repeated(path, head, "[", depth, "");
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(depth, ']') << "\n";
}
// A flow list of about `bytes`.
void wide_file(const fs::path& path, const std::string& head, std::size_t bytes = 10'000'000) {
  write_repeated(path, head, "1,", (bytes - head.size()) / 2 - 2, "1]\n");
}

// The fake tool: a shell script that writes what `body` prints.
void tool(const fs::path& dir, const std::string& body) {
  std::ofstream(dir / "plctl", std::ios::binary) << "#!/bin/sh\n" << body;
  fs::permissions(dir / "plctl", fs::perms::owner_all);
}

struct Case {
  const char* name;
  std::function<void(const fs::path& desktop, const fs::path& dir)> prepare;
  // Gives the size in bytes of the answer for the panel.
  std::function<std::size_t(Shell& shell, const fs::path& desktop)> measure;
};

std::size_t status_answer(Shell&, const fs::path& desktop) {
  const auto record = read_deployment(desktop);
  return record ? record->endpoint.size() + record->core_version.size() : 0;
}
std::size_t settings_answer(Shell& shell, const fs::path&) {
  return settings_view_json(get_settings(shell)).dump().size();
}
std::size_t run_answer(Shell& shell, const fs::path&) {
  const auto result = run_plctl(shell, "install", {"install"});
  return result ? compact_json(*result).size() : result.error().size();
}

void managed(const fs::path& desktop) {
  fs::create_directories(desktop);
  std::ofstream(desktop / ".plctl-managed");
}

const Case kCases[] = {
    {"deployment.yaml, 100,000-deep flow list",
     [](const fs::path& d, const fs::path&) {
       managed(d);
       deep_file(d / "deployment.yaml", kRecord + "extra: ");
     },
     status_answer},
    {"deployment.yaml, 10 MB flow list",
     [](const fs::path& d, const fs::path&) {
       managed(d);
       wide_file(d / "deployment.yaml", kRecord + "extra: [");
     },
     status_answer},
    {"deployment.yaml, 100 MB scalar",
     [](const fs::path& d, const fs::path&) {
       managed(d);
       write_repeated(d / "deployment.yaml", "port: 8080\ncore_version: 1.2.3\nendpoint: ", "x", 100'000'000, "\n");
     },
     status_answer},
    {"deployment.yaml, 30,000-deep flow list",
     [](const fs::path& d, const fs::path&) {
       managed(d);
       deep_file(d / "deployment.yaml", kRecord + "extra: ", 30'000);
     },
     status_answer},
    {"config.yaml, 100,000-deep flow list",
     [](const fs::path& d, const fs::path&) { deep_file(d / "data" / "config.yaml", "proxy:\n  http: "); },
     settings_answer},
    {"config.yaml, 10 MB flow list",
     [](const fs::path& d, const fs::path&) { wide_file(d / "data" / "config.yaml", "proxy:\n  http: ["); },
     settings_answer},
    {"config.yaml, 1 MB flow list",
     [](const fs::path& d, const fs::path&) { wide_file(d / "data" / "config.yaml", "proxy:\n  http: [", 1'000'000); },
     settings_answer},
    {"tool: 100 MB error message",
     [](const fs::path&, const fs::path& dir) {
       tool(dir,
            "printf '{\"ok\":false,\"error\":{\"message\":\"'\n"
            "i=0; while [ $i -lt 100 ]; do head -c 1000000 /dev/zero | tr '\\0' x; i=$((i+1)); done\n"
            "printf '\"}}'\n");
     },
     run_answer},
    {"tool: 1 GB on standard output",
     [](const fs::path&, const fs::path& dir) {
       tool(dir, "i=0; while [ $i -lt 1000 ]; do head -c 1000000 /dev/zero; i=$((i+1)); done\n");
     },
     run_answer},
};

// One case in this process: prints "seconds peak_kib baseline_kib answer_bytes".
int measure(const fs::path& dir, std::size_t index) {
  const Case& c = kCases[index];
  setenv("PELORIN_HOME", (dir / "home").c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  bench::SinkShell shell(dir);
  c.prepare(desktop_instance_dir(), dir);
  const long baseline = peak_kib();
  const auto start = Clock::now();
  const std::size_t answer = c.measure(shell, desktop_instance_dir());
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.3f %ld %ld %zu\n", took, peak_kib(), baseline, answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return measure(argv[2], std::strtoul(argv[3], nullptr, 10));

  char tmpl[] = "/tmp/pelorin-bench-hostile-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  std::printf("hostile inputs: one fresh process per case\n");
  std::printf("%-42s %9s %10s %10s %14s\n", "case", "seconds", "peak MiB", "base MiB", "answer bytes");
  int status = 0;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const fs::path dir = root / std::to_string(i);
    fs::create_directories(dir);
    ProcessSpec self;
    self.program = fs::read_symlink("/proc/self/exe");
    self.args = {"--one", dir.string(), std::to_string(i)};
    auto out = run_to_end(self);
    double took = 0;
    long peak = 0, baseline = 0;
    unsigned long long answer = 0;
    if (!out || out->status.code != 0 ||
        std::sscanf(out->out.c_str(), "%lf %ld %ld %llu", &took, &peak, &baseline, &answer) != 4) {
      std::printf("%-42s failed: %s\n", kCases[i].name, out ? out->err.c_str() : out.error().c_str());
      status = 1;
    } else {
      std::printf("%-42s %9.3f %10.1f %10.1f %14llu\n", kCases[i].name, took, peak / 1024.0, baseline / 1024.0, answer);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("peak memory is the case's whole process; it must stay near the base whatever the input\n");
  return status;
}
