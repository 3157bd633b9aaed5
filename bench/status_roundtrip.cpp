// The `status` command's round trip through the headless launcher against a
// running stand-in server, next to the bare health probe it is built on.
// Prints both medians and their ratio.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "instance/health.h"

// Starts the headless launcher as a child with its home in a fresh temporary directory, and talks
// to it over two pipes, one JSON value per line each way. Main installs an instance, waits for it
// to run, then times in turn a status command through the pipes and a direct health check on the
// port the install wrote. The launcher must have ended before the pid file is read for the final
// clean-up. Exit code 2 means the set-up failed, 1 that the install or a round did.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 300;

class Launcher {
 public:
  explicit Launcher(const fs::path& tmp) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.push_back("PELORIN_HOME=" + (tmp / "home").string());
    vars.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
    vars.push_back("PELORIN_TELEMETRY=0");
    std::vector<char*> envp;
    // These pointers reach into the strings of vars, so vars must not change until the spawn is
    // done.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a write end
    // of its own input, closing in_ would never give it an end of file. The dup2 actions below
    // clear the flag on 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(2);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string exe = std::string(PELORIN_BUILD_DIR) + "/pelorin-desktop-headless";
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", exe.c_str());
      std::exit(2);
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends; while it held out[1], read would never report the end of
    // the output.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Input is closed before the wait, which blocks until the launcher exits on its own.
  ~Launcher() {
    if (in_ >= 0) close(in_);
    int status;
    waitpid(pid_, &status, 0);
    close(out_);
  }

  // A pipe may take only part of the text, hence the loop. A failed write is not reported here;
  // callers notice when next finds the output ended.
  void send(const json& line) {
    const std::string text = line.dump() + "\n";
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = write(in_, text.data() + off, text.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // The next line that matches, or nullopt when the output ends.
  template <class Match>
  std::optional<json> next(Match match) {
    // One read can bring half a line or several, so the rest stays in pending_ for the next call.
    // Lines that don't match are dropped for good: callers must wait for things in the order they
    // arrive.
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        json j = json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        if (!j.is_discarded() && match(j)) return j;
        continue;
      }
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Returns null JSON when the output ends, which phase_of turns into the empty text.
  json invoke(const std::string& name) {
    const int id = next_id_++;
    send(json{{"invoke", name}, {"id", id}});
    return next([id](const json& j) { return j.contains("id") && j["id"] == id; }).value_or(json());
  }
  void close_input() {
    close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 1;
  std::string pending_;
};

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // For 300 samples this is index 150, the upper of the two middle values; samples must not be
  // empty.
  return samples[samples.size() / 2];
}

bool is_finished(const json& j, const char* op) {
  return j.contains("event") && j["event"] == "op-finished" && j["payload"].is_object() &&
         j["payload"].contains("op") && j["payload"]["op"] == op;
}

// The phase in a reply to `status`, or the empty text.
std::string phase_of(const json& reply) {
  if (!reply.contains("ok") || !reply["ok"].is_object() || !reply["ok"].contains("phase")) return "";
  return reply["ok"]["phase"].is_string() ? reply["ok"]["phase"].get<std::string>() : "";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pelorin-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path tmp = tmpl;
  int code = 0;
  {
    // The inner block makes the destructor wait for the launcher before the clean-up below.
    Launcher launcher(tmp);
    if (!launcher.next([](const json& j) { return j.contains("ready"); })) return 2;
    launcher.invoke("install");
    auto done = launcher.next([](const json& j) { return is_finished(j, "install"); });
    if (!done || (*done)["payload"]["ok"] != true) {
      std::fprintf(stderr, "install failed: %s\n", done ? done->dump().c_str() : "no answer");
      code = 1;
    } else {
      // Wait until the server answers, then measure.
      for (int i = 0; i < 600 && phase_of(launcher.invoke("status")) != "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream yaml(tmp / "home" / "instances" / "desktop" / "deployment.yaml");
      std::uint16_t port = 0;
      // For "port: 8080" substr(5) leaves " 8080", and stoi skips the space.
      for (std::string line; std::getline(yaml, line);)
        if (line.starts_with("port:")) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));

      std::vector<double> command, probe;
      // Alternating the two puts a slow spell of the machine on both medians.
      for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        const json reply = launcher.invoke("status");
        auto t1 = Clock::now();
        // Checked after the clock stops; a failed round still counts as a sample.
        if (phase_of(reply) != "running") code = 1;
        command.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

        t0 = Clock::now();
        if (!pelorin::health_check(port)) code = 1;
        t1 = Clock::now();
        probe.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      const double c = median_us(command), p = median_us(probe);
      std::printf("status command round trip: median %.1f us over %d rounds\n", c, kRounds);
      std::printf("bare health probe:          median %.1f us\n", p);
      std::printf("ratio command / probe:      %.2f\n", c / p);
      if (code != 0) std::printf("(some rounds did not see a running server)\n");

      launcher.invoke("stop");
      launcher.next([](const json& j) { return is_finished(j, "stop"); });
    }
    launcher.close_input();
  }
  // Whatever happened above, leave no server behind.
  std::ifstream pid_file(tmp / "home" / "instances" / "desktop" / "pelorin.pid");
  // A pid of 0 or below would signal whole process groups, and 1 is init.
  if (pid_t pid = 0; pid_file >> pid && pid > 1) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv0;
    // Arguments in cmdline end in a zero byte, so this reads the program name alone. It keeps a
    // reused pid from being killed.
    std::getline(cmdline, argv0, '\0');
    if (argv0.find("pelorin-standin-server") != std::string::npos) kill(pid, SIGTERM);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return code;
}
