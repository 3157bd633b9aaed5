#include "plctl/runner.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>

#include "common/text.h"
#include "instance/home.h"
#include "platform/process.h"
#include "plctl/desktop_settings.h"
#include "plctl/envelope.h"
#include "plctl/system_proxy.h"

namespace pelorin {

namespace {

using Clock = std::chrono::steady_clock;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kTailLines = 20;
constexpr auto kPass = std::chrono::milliseconds(100);

// Runs that may go on beside an operation and leave RUNNING_PLCTL_PID alone.
bool is_tracked(const std::string& op) {
  return op != "migrate_plan" && op != "check_update" && op != "version" && op != "list";
}

void add_proxy_env(EnvPairs& env) {
  const SystemProxy proxy = detect_system_proxy();
  const auto http = proxy.http ? proxy.http : proxy.https;
  const auto https = proxy.https ? proxy.https : proxy.http;
  const auto& socks = proxy.socks;
  const std::pair<const char*, const std::optional<std::string>*> vars[] = {
      {"HTTP_PROXY", &http}, {"HTTPS_PROXY", &https}, {"ALL_PROXY", &socks}};
  for (const auto& [name, value] : vars) {
    if (!*value) continue;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    env.emplace_back(name, **value);
    env.emplace_back(std::move(lower), **value);
  }
  if (!http && !https && !socks) return;
  std::vector<std::string> bypass{"localhost", "127.0.0.1", "::1"};
  for (const auto& entry : proxy.exceptions) {
    if (entry.empty() || std::find(bypass.begin(), bypass.end(), entry) != bypass.end()) continue;
    bypass.push_back(entry);
  }
  std::string joined;
  for (const auto& entry : bypass) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  env.emplace_back("NO_PROXY", joined);
  env.emplace_back("no_proxy", std::move(joined));
}

// A name and value that a process environment can carry.
bool representable(const EnvVar& var) {
  return !var.name.empty() && var.name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         var.value.find('\0') == std::string::npos;
}

// The tool's standard output, which holds one small JSON document. Past
// kMaxOutputBytes nothing more is kept: the rest is read and dropped, so the
// child never waits on a full pipe, and the run fails.
class OutputBuffer {
 public:
  void append(std::string_view bytes) {
    if (overflowed_) return;
    if (bytes.size() > kMaxOutputBytes - text_.size()) {
      overflowed_ = true;
      std::string().swap(text_);
      return;
    }
    text_.append(bytes);
  }

  // The envelope reader's verdict, or the overflow.
  Result<nlohmann::json> verdict(std::optional<std::int32_t> exit_code, const std::vector<std::string>& tail) const {
    if (overflowed_)
      return fail(fmt::format("plctl wrote more than {} MiB to its standard output, which was not read",
                              kMaxOutputBytes >> 20));
    return parse_envelope(text_, exit_code, tail);
  }

 private:
  std::string text_;
  bool overflowed_ = false;
};

// What one asynchronous run gathers from its child.
class RunRecord {
 public:
  RunRecord(Shell& shell, const std::string& op) : shell_(shell), op_(op) {}

  void error_chunk(std::string_view bytes, bool cut) {
    for (std::string& line : progress_lines(bytes, cut)) {
      emit_line(line);
      if (tail_lines_ >= kTailLines) drop_oldest_line();
      tail_.emplace_back(std::move(line), true);
      ++tail_lines_;
    }
  }

  void error_text(std::string text) { tail_.emplace_back(std::move(text), false); }

  std::vector<std::string> tail() const {
    std::vector<std::string> out;
    out.reserve(tail_.size());
    for (const auto& entry : tail_) out.push_back(entry.first);
    return out;
  }

  OutputBuffer output;
  std::optional<std::int32_t> exit_code;

 private:
  // {"line":…,"op":…}: the keys in sorted order, as in every event payload.
  // The shell writes the line once, straight into what it sends.
  void emit_line(std::string_view line) {
    // A failed emit never fails the run.
    (void)shell_.emit_texts("plctl-log", {{"line", line}, {"op", op_}});
  }

  void drop_oldest_line() {
    auto oldest = std::find_if(tail_.begin(), tail_.end(), [](const auto& entry) { return entry.second; });
    if (oldest == tail_.end()) return;
    tail_.erase(oldest);
    --tail_lines_;
  }

  Shell& shell_;
  const std::string op_;
  // Progress lines (true) and error texts (false) in arrival order; only the
  // lines count towards the bound.
  std::deque<std::pair<std::string, bool>> tail_;
  std::size_t tail_lines_ = 0;
};

// Collects a child's standard output while the blocking run waits for it.
class OutputDrain {
 public:
  explicit OutputDrain(UniqueFd fd) : fd_(std::move(fd)) {}

  // Reads what arrives until `until`, or until the pipe has reached its end.
  void pump_until(Clock::time_point until) {
    while (fd_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd pfd{fd_.get(), POLLIN, 0};
      const int n = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      char buf[65536];
      const ssize_t r = ::read(fd_.get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        fd_.reset();
        return;
      }
      output_.append(std::string_view(buf, static_cast<std::size_t>(r)));
    }
  }

  bool open() const { return static_cast<bool>(fd_); }
  const OutputBuffer& output() const { return output_; }

 private:
  UniqueFd fd_;
  OutputBuffer output_;
};

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::vector<std::string> progress_lines(std::string_view chunk, bool cut) {
  std::string text = lossy_utf8(chunk);
  if (cut) text = mark_cut(text);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_white_space_end(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

Guarded<std::optional<std::int32_t>>& lock_running_pid() {
  static Guarded<std::optional<std::int32_t>> pid;
  return pid;
}

Guarded<std::string>& lock_plctl_language() {
  static Guarded<std::string> language;
  return language;
}

std::vector<std::string> plctl_args(const std::string& op) { return {op, "--dir", path_text(desktop_instance_dir())}; }

Result<std::filesystem::path> make_plctl_command(Shell& shell) {
  auto dir = shell.executable_dir();
  if (!dir) return fail(dir.error());
  return *dir / "plctl";
}

EnvPairs plctl_env(Shell& shell) {
  EnvPairs env;
  DesktopSettings settings = load_settings(shell);
  if (passes_system_proxy(settings))
    add_proxy_env(env);
  else
    env.emplace_back("PLCTL_SYSTEM_PROXY", "off");
  // Variables that no environment can hold (an empty name, "=" or a NUL byte
  // inside) are left out rather than handed over mangled.
  for (auto& var : settings.env)
    if (representable(var)) env.emplace_back(std::move(var.name), std::move(var.value));
  if (std::string language = lock_plctl_language().get(); !language.empty())
    env.emplace_back("PLCTL_LANG", std::move(language));
  return env;
}

Result<nlohmann::json> run_plctl(Shell& shell, const std::string& op, std::vector<std::string> args) {
  args.push_back("--output");
  args.push_back("json");
  EnvPairs env = plctl_env(shell);

  auto program = make_plctl_command(shell);
  if (!program) return fail(fmt::format("plctl is missing from this build: {}", program.error()));

  ProcessSpec spec;
  spec.program = std::move(*program);
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.in = Stdio::Pipe;  // never written; closed when the run ends
  StreamOptions options;
  options.stderr_lines = true;
  options.max_line = kMaxLineBytes;
  auto child = ChildStream::start(spec, options);
  if (!child) return fail(fmt::format("failed to run plctl: {}", child.error()));

  const bool tracked = is_tracked(op);
  const std::int32_t pid = (*child)->pid();
  if (tracked) lock_running_pid().set(pid);

  RunRecord run(shell, op);
  while (auto event = (*child)->next()) {
    switch (event->kind) {
      case ProcessEvent::Kind::Stderr:
        run.error_chunk(event->data, event->cut);
        break;
      case ProcessEvent::Kind::Stdout:
        run.output.append(event->data);
        break;
      case ProcessEvent::Kind::Error:
        run.error_text(std::move(event->data));
        break;
      case ProcessEvent::Kind::Exit:
        run.exit_code = event->status.code;
        break;
    }
  }
  child->reset();  // closes standard input

  if (tracked) {
    lock_running_pid().with([pid](std::optional<std::int32_t>& running) {
      if (running == pid) running.reset();
    });
  }
  return run.output.verdict(run.exit_code, run.tail());
}

Status_ sync_run_plctl(Shell& shell, std::vector<std::string> args, int timeout_seconds) {
  const std::string words = join_words(args);
  args.insert(args.end(), {"--dir", path_text(desktop_instance_dir()), "--output", "json"});

  auto program = make_plctl_command(shell);
  if (!program) return fail(fmt::format("plctl is missing from this build: {}", program.error()));

  ProcessSpec spec;
  spec.program = std::move(*program);
  spec.args = std::move(args);
  spec.in = Stdio::Null;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Null;
  auto child = Child::spawn(spec);
  if (!child) return fail(fmt::format("failed to run plctl: {}", child.error()));

  // The output is read all along, so that a child writing more than a pipe
  // holds is never stuck waiting for the launcher.
  OutputDrain output((*child)->take_stdout());
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(timeout_seconds, 0));
  for (;;) {
    auto ended = (*child)->try_wait();
    if (!ended) return fail(ended.error());
    if (*ended) {
      // What the child wrote is in the pipe already; a process it left
      // behind holding the pipe open is not waited for past the deadline.
      output.pump_until(std::max(deadline, Clock::now()));
      auto verdict = output.output().verdict((*ended)->code, {});
      if (!verdict) return fail(verdict.error());
      return {};
    }
    if (Clock::now() < deadline) {
      const auto pass_end = Clock::now() + kPass;
      output.pump_until(pass_end);
      if (!output.open()) std::this_thread::sleep_until(pass_end);
      continue;
    }
    (*child)->kill(SIGKILL);
    (void)(*child)->wait();
    return fail(fmt::format("plctl {} timed out", words));
  }
}

}  // namespace pelorin
