/*
 * Starts, finds, probes and stops the server process of an instance. The pid file links separate
 * invocations: start_server writes it, running_server_pid reads and verifies it, and stop_server
 * removes it. Starting forks the server program and waits until it answers HTTP or ends; stopping
 * waits for both the process and its port to go, so that a start can follow directly.
 */
#include "plctl/server_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/files.h"
#include "common/net.h"
#include "common/process.h"

namespace pelorin::standin {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Used both to launch the server and to recognize it in a process's command line, so the two must
// stay in agreement.
constexpr const char* kServerProgram = "pelorin-standin-server";

Result<fs::path> server_program() {
  std::error_code ec;
  // The server is expected beside this executable, so neither PATH nor the working directory
  // matters.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find this program's own directory: " + ec.message());
  fs::path server = self.parent_path() / kServerProgram;
  if (::access(server.c_str(), X_OK) != 0) return fail("the server program is missing: " + server.string());
  return server;
}

// Reaps the process when it is our own child; harmless otherwise.
void reap(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, WNOHANG);
}

bool wait_gone(pid_t pid, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // A dead child keeps its pid until it is reaped, so reaping comes before the check.
    reap(pid);
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look catches a process that ended during the final sleep.
  reap(pid);
  return !process_alive(pid);
}

bool wait_port_closed(std::uint16_t port, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!port_accepts(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !port_accepts(port);
}

}  // namespace

// A pid file can outlive its server and the number can be reused, so the process must also have
// the right program name and the right --instance-dir. The directory is compared as text, so
// callers must pass it in the same normalized form that was used at start.
std::optional<pid_t> running_server_pid(const fs::path& dir) {
  auto pid = read_pid_file(pid_path(dir));
  if (!pid || !process_alive(*pid)) return std::nullopt;
  auto argv = process_cmdline(*pid);
  if (argv.empty() || fs::path(argv[0]).filename() != kServerProgram) return std::nullopt;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--instance-dir" && argv[i + 1] == dir.string()) return pid;
  }
  return std::nullopt;
}

bool server_healthy(const Deployment& d) {
  return http_get_status(static_cast<std::uint16_t>(d.port), "/healthz", 1000) == 200;
}

Result<nlohmann::json> start_server(const Context& ctx, const fs::path& dir, const Deployment& d) {
  const auto port = static_cast<std::uint16_t>(d.port);
  nlohmann::json data = {{"port", d.port}, {"endpoint", d.endpoint}};
  if (auto pid = running_server_pid(dir)) {
    // Any HTTP status counts as an answer here, not just 200 as in server_healthy. A server that
    // gives none falls through to the port check.
    if (http_get_status(port, "/healthz", 2000) > 0) {
      ctx.progress.line(std::string(ctx.progress.tr("Pelorin is already running at ", "Pelorin 已在运行：")) +
                        d.endpoint);
      data["pid"] = *pid;
      data["already_running"] = true;
      return data;
    }
  }
  if (port_accepts(port)) {
    return fail("port " + std::to_string(port) + " is already in use by another program");
  }
  auto program = server_program();
  if (!program) return fail(program.error());

  ctx.progress.line(std::string(ctx.progress.tr("Starting Pelorin on port ", "正在端口启动 Pelorin：")) +
                    std::to_string(port));
  fs::path log = instance_log_path(dir);
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);

  // Everything the child needs is prepared before fork.
  std::string program_text = program->string();
  std::string port_text = std::to_string(port);
  std::string dir_text = dir.string();
  // The array points into the strings above, which must stay alive and unchanged until the fork.
  // execv needs the closing null pointer.
  std::vector<char*> argv = {program_text.data(), const_cast<char*>("--port"),
                             port_text.data(),    const_cast<char*>("--instance-dir"),
                             dir_text.data(),     nullptr};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Append mode keeps the earlier log and places each write at the end of the file.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (null_fd < 0 || log_fd < 0) {
    if (null_fd >= 0) ::close(null_fd);
    if (log_fd >= 0) ::close(log_fd);
    return fail("cannot open " + log.string() + " for the server's output");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(null_fd);
    ::close(log_fd);
    return fail("cannot start the server: fork failed");
  }
  // The child makes only system calls up to execv. setsid detaches it from our session, dup2 gives
  // it descriptors without the close-on-exec flag, and _exit skips the exit handlers and buffers
  // copied from the parent. A failed execv shows up in the wait loop below as "with code 127".
  if (pid == 0) {
    // The server must not hold on to our pipes: whoever reads our output
    // would otherwise wait for it to end.
    ::setsid();
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(log_fd);
  // Without a pid file later commands could not find this server, so it is killed and reaped when
  // the write fails.
  if (auto st = write_atomic(pid_path(dir), std::to_string(pid) + "\n"); !st) {
    ::kill(pid, SIGKILL);
    wait_gone(pid, 5s);
    return fail(st.error());
  }

  auto deadline = Clock::now() + 30s;
  while (true) {
    int status = 0;
    // Checked before the probe so that an early exit is reported at once and not after 30 s. Exit
    // status 3 reads "with code 3", a SIGKILL "by signal 9".
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::error_code rm;
      fs::remove(pid_path(dir), rm);
      std::string how = WIFEXITED(status) ? "with code " + std::to_string(WEXITSTATUS(status))
                                          : "by signal " + std::to_string(WTERMSIG(status));
      return fail("the server ended during start-up " + how + "; see " + log.string());
    }
    if (http_get_status(port, "/healthz", 1000) > 0) break;
    // The probe comes before this test, so at least one is made. On timeout the process and its
    // pid file are both removed, leaving nothing for the next start to trip over.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      wait_gone(pid, 5s);
      std::error_code rm;
      fs::remove(pid_path(dir), rm);
      return fail("the server did not answer on port " + port_text + " within 30 s");
    }
    std::this_thread::sleep_for(25ms);
  }
  ctx.progress.line(std::string(ctx.progress.tr("Pelorin is running at ", "Pelorin 正在运行：")) + d.endpoint);
  append_instance_log(dir, "INFO", "pelorin.control", "control/service.cc:88",
                      "server started with pid " + std::to_string(pid));
  data["pid"] = pid;
  data["already_running"] = false;
  return data;
}

Result<nlohmann::json> stop_server(const Context& ctx, const fs::path& dir, const Deployment& d) {
  auto pid = running_server_pid(dir);
  std::error_code ec;
  if (!pid) {
    // Clears a stale pid file. If its number now belongs to some other process, that process gets
    // no signal.
    fs::remove(pid_path(dir), ec);
    ctx.progress.line(ctx.progress.tr("Pelorin is not running", "Pelorin 未在运行"));
    return nlohmann::json{{"was_running", false}};
  }
  ctx.progress.line(std::string(ctx.progress.tr("Stopping Pelorin (pid ", "正在停止 Pelorin（pid ")) +
                    std::to_string(*pid) + std::string(ctx.progress.tr(")", "）")));
  ::kill(*pid, SIGTERM);
  // SIGTERM gives the server 15 s to end by itself; after that SIGKILL gets another 5 s. If even
  // this fails, the pid file stays, so a later stop can find the process again.
  if (!wait_gone(*pid, 15s)) {
    ctx.progress.line("The server did not end in time; killing it");
    ::kill(*pid, SIGKILL);
    if (!wait_gone(*pid, 5s)) return fail("the server (pid " + std::to_string(*pid) + ") could not be stopped");
  }
  fs::remove(pid_path(dir), ec);
  // start_server refuses a port that still accepts connections, so a restart depends on this wait.
  if (!wait_port_closed(static_cast<std::uint16_t>(d.port), 10s)) {
    return fail("port " + std::to_string(d.port) + " is still in use after stopping Pelorin");
  }
  append_instance_log(dir, "INFO", "pelorin.control", "control/service.cc:131", "server stopped");
  ctx.progress.line(ctx.progress.tr("Pelorin has stopped", "Pelorin 已停止"));
  return nlohmann::json{{"was_running", true}};
}

// "stopped" means that /healthz did not answer 200; a live server that answers 503 is reported as
// stopped too.
std::string server_status(const Deployment& d) { return server_healthy(d) ? "running" : "stopped"; }

}  // namespace pelorin::standin
