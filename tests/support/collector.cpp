#include "support/collector.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/headless.h"

extern char** environ;

namespace pelorin::test {

using nlohmann::json;

Collector::Collector(std::filesystem::path out_file) : out_(std::move(out_file)) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child except for the copy that adddup2 puts on its
  // stdout.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = build_path("pelorin-standin-collector");
  std::string port_flag = "--port", zero = "0", out_flag = "--out", file = out_.string();
  char* argv[] = {exe.data(), port_flag.data(), zero.data(), out_flag.data(), file.data(), nullptr};
  const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write end, or the read below would never see end of file if the
  // child died without printing a port.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the collector stand-in");
  }
  // The first line of its output is the port it listens on.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  port_ = static_cast<std::uint16_t>(std::stoi(line.empty() ? "0" : line));
  if (port_ == 0) throw std::runtime_error("the collector stand-in gave no port");
}

Collector::~Collector() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    // Reaps the child, so no zombie is left behind.
    waitpid(pid_, &status, 0);
  }
}

std::string Collector::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/telemetry"; }

std::vector<json> Collector::records() const {
  std::vector<json> out;
  std::ifstream in(out_);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<json> Collector::wait_for(const std::function<bool(const json&)>& match,
                                        std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The records are checked before the deadline, so even a zero timeout looks once.
    for (const json& r : records())
      if (match(r)) return r;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void kill_standin_server(const std::filesystem::path& instance_dir) {
  std::ifstream in(instance_dir / "pelorin.pid");
  pid_t pid = 0;
  // kill() treats 0 and negative numbers as process groups, and 1 is init, so such values must
  // never reach it.
  if (!(in >> pid) || pid <= 1) return;
  // Only a process that is the stand-in server: a stale file may name another.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string argv0;
  // Arguments in cmdline are separated by NUL bytes, so this reads just the program name; it stays
  // empty if the process is gone.
  std::getline(cmdline, argv0, '\0');
  if (argv0.find("pelorin-standin-server") == std::string::npos) return;
  if (kill(pid, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 delivers nothing and only tests whether the process still exists. After ten seconds
  // SIGKILL follows.
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

}  // namespace pelorin::test
