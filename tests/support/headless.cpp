/*
 * Runs the headless launcher as a child with its three standard streams on pipes. Two threads
 * drain its output: stdout is split into lines and parsed as JSON, stderr is gathered as plain
 * text. Both land in fields under one mutex, and a condition variable wakes the callers waiting
 * for a line. The destructor closes the input, waits for the process, kills it if it lingers, and
 * then joins the threads.
 */
#include "support/headless.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pelorin::test {

using nlohmann::json;

std::string build_path(const std::string& name) { return std::string(PELORIN_BUILD_DIR) + "/" + name; }

HeadlessLauncher::HeadlessLauncher(std::map<std::string, std::optional<std::string>> env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Split at the first '=' only, so "A=b=c" gives the name A and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> storage;
  for (auto& [k, v] : vars) storage.push_back(k + "=" + v);
  // envp points into the strings of storage, so it is filled only once storage has stopped
  // growing, and storage must outlive the spawn.
  std::vector<char*> envp;
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the child keeps just the copies made on 0, 1 and 2. Otherwise it would inherit
  // the write end of its own stdin and never see end of input after close_input().
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::string exe = build_path("pelorin-desktop-headless");
  char* argv[] = {exe.data(), nullptr};
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. If it kept the write ends of stdout and stderr, the readers
  // would never reach end of file and the joins would hang.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  in_fd_ = in_pipe[1];
  out_thread_ = std::thread(&HeadlessLauncher::reader, this, out_pipe[0], true);
  err_thread_ = std::thread(&HeadlessLauncher::reader, this, err_pipe[0], false);
}

HeadlessLauncher::~HeadlessLauncher() {
  close_input();
  if (!wait_exit(std::chrono::seconds(60))) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  // Joined last, because a reader ends only when its pipe has no writer left.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void HeadlessLauncher::reader(int fd, bool is_stdout) {
  // Holds the start of a line whose newline has not come yet, as one read may end in the middle of
  // a line or bring several.
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      err_.append(buf, n);
      continue;
    }
    pending.append(buf, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // The false turns parse exceptions off. A line that is not JSON is kept as {"unparsed":
      // line} rather than ending the thread.
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) j = json{{"unparsed", line}};
      lines_.push_back(std::move(j));
    }
    cv_.notify_all();
  }
  close(fd);
  if (is_stdout) {
    std::lock_guard lock(mutex_);
    // Tells waiting callers that no more lines will come, so they return at once instead of
    // sitting out their time-out.
    out_closed_ = true;
    cv_.notify_all();
  }
}

void HeadlessLauncher::send(const json& line) {
  std::string text = line.dump() + "\n";
  size_t off = 0;
  while (off < text.size()) {
    // A pipe may take only part of the text, so the rest is sent from off. On an error the
    // remainder is dropped without notice.
    ssize_t n = write(in_fd_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void HeadlessLauncher::close_input() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    // Makes a second call harmless, which matters because the destructor closes the input again.
    in_fd_ = -1;
  }
}

std::optional<json> HeadlessLauncher::wait_for(const std::function<bool(const json&)>& match,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (cursor_ < lines_.size()) {
      // The cursor moves past lines that do not match too, so a later wait_for() will not look at
      // them again.
      const json& j = lines_[cursor_++];
      if (match(j)) return j;
    }
    if (out_closed_) return std::nullopt;
    // A time-out ends the wait only if no unread line is left. Lines that came in at the last
    // moment get one more pass.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && cursor_ >= lines_.size()) return std::nullopt;
  }
}

json HeadlessLauncher::invoke(const std::string& name, const json& args, std::chrono::milliseconds timeout) {
  int id = next_id_++;
  send(json{{"invoke", name}, {"id", id}, {"args", args}});
  // Replies are looked for among every line, not only the unread ones.
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A scan position of its own leaves cursor_ alone, so wait_for() can still return this reply or
  // lines that came before it.
  size_t scan = 0;
  for (;;) {
    // value() throws on anything but an object, hence the check first. An object without an id
    // yields null, which equals no number.
    for (; scan < lines_.size(); ++scan)
      if (lines_[scan].is_object() && lines_[scan].value("id", json()) == json(id)) return lines_[scan];
    if (out_closed_) return json{{"error", "<launcher ended>"}};
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && scan >= lines_.size())
      return json{{"error", "<no reply>"}};
  }
}

std::optional<int> HeadlessLauncher::wait_exit(std::chrono::milliseconds timeout) {
  // waitpid() can collect a child only once, so the status is kept for later calls.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as the shell does: SIGKILL, number 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<json> HeadlessLauncher::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string HeadlessLauncher::stderr_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace pelorin::test
