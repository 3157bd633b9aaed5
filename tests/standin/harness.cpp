/*
 * Runs programs for the tests and talks to them over pipes and loopback HTTP. One-shot runs
 * collect all output up to a deadline, while Child keeps a process alive, hands out its stdout
 * line by line and kills it on destruction if it has not been reaped. Both start through spawn,
 * which joins the test's own environment with the extra variables. A Child records the wait status
 * once the process is reaped, and its later waits, signals and destructor depend on that record.
 */
#include "standin/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelorin::test::standin {

namespace {

using Clock = std::chrono::steady_clock;

// Extra variables replace inherited ones of the same name: A=1 in the environment and A=2 in extra
// give a single A=2. The map also leaves the result sorted by name.
std::vector<std::string> merged_env(const EnvList& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// fork + exec with stdin from /dev/null and the given descriptors for
// stdout and stderr.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const EnvList& env, int out_fd, int err_fd) {
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, which must not change from here on. Both arrays are built
  // before the fork, so the child has nothing to allocate before exec.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = merged_env(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  // In the child, dup2 gives descriptors 0 to 2 without the close-on-exec flag, and everything
  // from 3 up is closed. A program that cannot be executed shows up as exit code 127.
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Close-on-exec keeps the pipe ends out of other programs the test starts; an end held open there
// would delay end-of-file for the reader.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

fs::path tool_path(const std::string& name) { return fs::path(PELORIN_BUILD_DIR) / name; }

// Output that is not JSON gives a discarded value instead of an exception.
nlohmann::json ToolRun::json() const { return nlohmann::json::parse(out, nullptr, false); }

std::vector<std::string> ToolRun::err_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ToolRun run_tool(const fs::path& program, const std::vector<std::string>& args, const EnvList& env,
                 std::chrono::seconds limit) {
  int out[2], err[2];
  make_pipe(out);
  make_pipe(err);
  // The parent closes its copies of the write ends right after this; otherwise the reads below
  // would not reach end-of-file.
  pid_t pid = spawn(program, args, env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ToolRun run;
  auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  // Both pipes must reach their end: a grandchild that kept one open would
  // show up here as a time-out.
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // The partial output is kept. A tool killed here gets exit code -1, but one that had already
      // exited, leaving a pipe open elsewhere, keeps its real code.
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read too, and the pipe
      // counts as finished when read reports the end or an error.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the entry can stay and index 0 still means stdout.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ToolRun run_plctl(std::vector<std::string> args, const EnvList& env) {
  args.push_back("--output");
  args.push_back("json");
  return run_tool(tool_path("plctl"), args, env);
}

Child::Child(const fs::path& program, const std::vector<std::string>& args, const EnvList& env, bool merge_stderr) {
  int out[2];
  make_pipe(out);
  // Without merging, the child writes to the test's own stderr.
  int err_fd = merge_stderr ? out[1] : 2;
  pid_ = spawn(program, args, env, out[1], err_fd);
  ::close(out[1]);
  out_fd_ = out[0];
}

Child::~Child() {
  // After the process is reaped its pid may belong to another one, so it must be neither killed
  // nor waited for again.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Bytes past the newline stay in buffer_ for the next call: reading "80\nready\n" returns "80" and
// leaves "ready\n". Time-out and end of output both give nullopt, and an unfinished last line is
// not returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[1024];
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

// Gives the raw wait status, not the exit code: exit(2) comes back as 512 and needs WEXITSTATUS.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = Clock::now() + limit;
  // Checks once before looking at the clock, which is what lets running() pass a limit of zero.
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

bool Child::running() { return !wait_exit(std::chrono::milliseconds(0)); }

void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

namespace {

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Ten seconds for a single blocking send or receive, not for the whole exchange.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);  // status line
  // The colon is part of the match, so asking for "Content" does not find "Content-Type".
  const std::string wanted = lower(name) + ":";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lower(line).rfind(wanted, 0) == 0) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      return value;
    }
  }
  return {};
}

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

// Asks for HTTP/1.0 and a closed connection, so the reply ends where the stream ends and no length
// has to be parsed.
std::optional<HttpReply> http(std::uint16_t port, const std::string& method, const std::string& target,
                              const EnvList& headers, const std::string& body) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string request =
      method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a peer that hung up into an error return instead of a SIGPIPE that would
    // end the test program.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto split = answer.find("\r\n\r\n");
  // In "HTTP/1.1 204" the status takes characters 9 to 11, hence the minimum of 12.
  if (answer.rfind("HTTP/1.", 0) != 0 || split == std::string::npos || answer.size() < 12) return std::nullopt;
  HttpReply reply;
  reply.head = answer.substr(0, split);
  reply.body = answer.substr(split + 4);
  reply.status = std::stoi(answer.substr(9, 3));
  return reply;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, so a condition met during the final sleep still counts.
  return condition();
}

void kill_server_by_pid_file(const fs::path& instance_dir) {
  std::ifstream in(instance_dir / "pelorin.pid");
  pid_t pid = 0;
  // kill treats 0 and negative numbers as process groups, and 1 is init, so such contents are
  // refused.
  if (!(in >> pid) || pid <= 1) return;
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
  std::string argv0;
  // Arguments in cmdline are separated by NUL bytes. Comparing the program name keeps a stale pid
  // file from killing an unrelated process that now has the number.
  std::getline(cmd, argv0, '\0');
  if (fs::path(argv0).filename() != "pelorin-standin-server") return;
  ::kill(pid, SIGKILL);
  wait_until(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command name sits in parentheses and may itself contain spaces or ")", so the state
        // letter is found from the last one: in "42 (a) b) Z 1" it is Z. A zombie counts as gone,
        // as does a stat file that cannot be read.
        auto close = text.rfind(')');
        return !stat || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
      },
      std::chrono::seconds(10));
}

}  // namespace pelorin::test::standin
