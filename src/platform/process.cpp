#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>

extern char** environ;

namespace pelorin {

namespace {

constexpr std::size_t kChannelCapacity = 256;
constexpr std::size_t kLineModeRead = 8 * 1024;
constexpr std::size_t kChunkRead = 64 * 1024;

// Appends to `line` what fits of `bytes` within `max` bytes (0: no limit);
// true when something was dropped. A cut never splits a UTF-8 sequence, so
// the part kept of a text line stays text.
bool keep_of_line(std::string& line, std::string_view bytes, std::size_t max) {
  if (max == 0 || line.size() + bytes.size() <= max) {
    line.append(bytes);
    return false;
  }
  line.append(bytes.substr(0, max > line.size() ? max - line.size() : 0));
  // Drop a sequence left incomplete at the end of what is kept.
  for (std::size_t back = 1; back <= 4 && back <= line.size(); ++back) {
    const auto c = static_cast<unsigned char>(line[line.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > back) line.resize(line.size() - back);
    break;
  }
  return true;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw))
    status.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    status.signal = WTERMSIG(raw);
  return status;
}

// The launcher's own environment with the given pairs put over it.
Result<std::vector<std::string>> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  std::unordered_map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (index.emplace(name, entries.size()).second) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return fail("invalid environment variable name");
    if (has_nul(value)) return fail("environment variable value contains a NUL byte");
    std::string entry = name + "=" + value;
    if (auto [it, fresh] = index.emplace(name, entries.size()); fresh)
      entries.push_back(std::move(entry));
    else
      entries[it->second] = std::move(entry);
  }
  return entries;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Makes a pipe; `parent_reads` tells which end the launcher keeps.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(bool parent_reads) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(system_text(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  if (parent_reads) return std::pair{std::move(read_end), std::move(write_end)};
  return std::pair{std::move(write_end), std::move(read_end)};
}

// The file that starting `name` by a PATH search would run: the first entry
// of the launcher's PATH (the system's default search path when PATH is
// unset; an empty entry is the working directory) that holds an executable
// regular file of that name. The same failures as the search itself when
// there is none: "Permission denied" when a file of that name was found but
// cannot be run, else "No such file or directory". Looking first spares a
// start that can only fail: such a start holds the calling thread until the
// new process has had a core, which at start-up means waiting on the web
// engine's processes.
Result<std::string> find_on_path(const std::string& name) {
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    search.resize(std::max<std::size_t>(confstr(_CS_PATH, nullptr, 0), 1));
    confstr(_CS_PATH, search.data(), search.size());
    search.resize(std::strlen(search.c_str()));
  }
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    const std::string_view dir = std::string_view(search).substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (end == search.size()) break;
    start = end + 1;
  }
  return fail(system_text(error));
}

}  // namespace

Result<std::unique_ptr<Child>> Child::spawn(const ProcessSpec& spec) {
  const std::string program = spec.program.native();
  if (program.empty()) return fail("no program given");
  if (has_nul(program)) return fail("the program name contains a NUL byte");
  for (const auto& arg : spec.args)
    if (has_nul(arg)) return fail("an argument contains a NUL byte");
  auto env = child_environment(spec.env);
  if (!env) return fail(env.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : *env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string file = program;
  if (program.find('/') == std::string::npos) {
    auto on_path = find_on_path(program);
    if (!on_path) return fail(on_path.error());
    file = std::move(*on_path);
  }

  auto child = std::unique_ptr<Child>(new Child());
  FileActions fa;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {spec.in, spec.out, spec.err};
  UniqueFd* parent_ends[3] = {&child->in_, &child->out_, &child->err_};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Null) {
      if (int rc = posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0))
        return fail(system_text(rc));
      continue;
    }
    auto ends = make_pipe(fd != 0);
    if (!ends) return fail(ends.error());
    *parent_ends[fd] = std::move(ends->first);
    child_ends[fd] = std::move(ends->second);
    if (int rc = posix_spawn_file_actions_adddup2(&fa.actions, child_ends[fd].get(), fd)) return fail(system_text(rc));
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3)) return fail(system_text(rc));

  SpawnAttr sa;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig :
       {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) {
    posix_spawnattr_setpgroup(&sa.attr, 0);  // a group named after the child
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, file.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(system_text(rc));
  child->pid_ = pid;
  child->own_group_ = spec.own_group;
  return child;
}

Child::~Child() {
  bool waited;
  {
    std::lock_guard lock(mutex_);
    waited = status_.has_value() || pid_ <= 0;
  }
  if (!waited) {
    kill(SIGKILL);
    (void)wait();
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) {
      status_ = decode(raw);
      return status_;
    }
    if (errno != EINTR) return fail(system_text(errno));
  }
}

Result<ExitStatus> Child::wait() {
  // Wait without reaping, so that kill() cannot reach a recycled id; reap
  // under the lock.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (status_) return *status_;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    const int error = errno;
    std::lock_guard lock(mutex_);
    if (status_) return *status_;  // reaped meanwhile by try_wait
    return fail(system_text(error));
  }
  std::lock_guard lock(mutex_);
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return fail(system_text(errno));
  status_ = decode(raw);
  return *status_;
}

bool Child::ended() {
  std::lock_guard lock(mutex_);
  if (status_) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void Child::kill(int signal) {
  // A group the child leads keeps the child's id while the child is not
  // reaped, so the signal cannot reach a group that took the id over.
  std::lock_guard lock(mutex_);
  if (!status_ && pid_ > 0) ::kill(own_group_ ? -pid_ : pid_, signal);
}

ChildStream::ChildStream(std::unique_ptr<Child> child, StreamOptions options, int producers)
    : child_(std::move(child)),
      options_(options),
      stdin_(child_->take_stdin()),
      exited_(::eventfd(0, EFD_CLOEXEC)),
      channel_(kChannelCapacity, producers) {}

Result<std::unique_ptr<ChildStream>> ChildStream::start(const ProcessSpec& spec, StreamOptions options) {
  auto child = Child::spawn(spec);
  if (!child) return fail(child.error());
  UniqueFd out = (*child)->take_stdout();
  UniqueFd err = (*child)->take_stderr();
  const int producers = 1 + (out ? 1 : 0) + (err ? 1 : 0);
  // From here on, every way out through the destructor kills and reaps the child.
  auto stream = std::unique_ptr<ChildStream>(new ChildStream(std::move(*child), options, producers));
  if (!stream->exited_) return fail(system_text(errno));
  ChildStream& s = *stream;
  try {
    if (out)
      s.threads_.emplace_back(
          [&s, fd = std::move(out)]() mutable { s.read_pipe(std::move(fd), ProcessEvent::Kind::Stdout, false); });
    if (err)
      s.threads_.emplace_back([&s, fd = std::move(err)]() mutable {
        s.read_pipe(std::move(fd), ProcessEvent::Kind::Stderr, s.options_.stderr_lines);
      });
    s.threads_.emplace_back([&s] { s.watch_exit(); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return stream;
}

ChildStream::~ChildStream() {
  stdin_.reset();
  if (!ended_) {
    channel_.close();
    child_->kill(SIGKILL);
  }
  for (auto& t : threads_) t.join();
}

std::optional<ProcessEvent> ChildStream::next() {
  if (ended_) return std::nullopt;
  auto event = channel_.receive();
  if (!event) ended_ = true;
  return event;
}

void ChildStream::watch_exit() {
  auto status = child_->wait();
  const std::uint64_t one = 1;
  // Tells the readers that the child has ended; a failed write only means
  // they keep reading until their pipes close.
  (void)!::write(exited_.get(), &one, sizeof one);
  if (status)
    channel_.send(ProcessEvent{ProcessEvent::Kind::Exit, {}, *status});
  else
    channel_.send(ProcessEvent{ProcessEvent::Kind::Error, "waiting for the child: " + status.error(), {}});
  channel_.finish();
}

void ChildStream::read_pipe(UniqueFd fd, ProcessEvent::Kind kind, bool lines) {
  const char* what = kind == ProcessEvent::Kind::Stdout ? "reading standard output: " : "reading standard error: ";
  const std::size_t size = lines ? kLineModeRead : kChunkRead;
  std::string buf(size, '\0');
  std::size_t pos = 0, end = 0;
  std::string chunk;
  bool line_cut = false;
  bool child_ended = false;
  bool open = true;

  while (open) {
    if (pos == end) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {exited_.get(), POLLIN, 0}};
      const int timeout = child_ended ? static_cast<int>(options_.linger.count()) : -1;
      const int n = ::poll(fds, child_ended ? 1 : 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        channel_.send(ProcessEvent{ProcessEvent::Kind::Error, what + system_text(errno), {}});
        break;
      }
      if (n == 0) break;  // the child is gone and its pipe stays silent
      if (!child_ended && (fds[1].revents & POLLIN)) {
        child_ended = true;
        if (fds[0].revents == 0) continue;
      }
      const ssize_t r = ::read(fd.get(), buf.data(), size);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        channel_.send(ProcessEvent{ProcessEvent::Kind::Error, what + system_text(errno), {}});
        break;
      }
      if (r == 0) break;
      pos = 0;
      end = static_cast<std::size_t>(r);
    }
    const std::string_view window(buf.data() + pos, end - pos);
    if (!lines) {
      open = channel_.send(ProcessEvent{kind, std::string(window), {}});
      pos = end;
      continue;
    }
    std::size_t cut = window.find('\n');
    if (cut == std::string_view::npos) cut = window.find('\r');
    if (cut == std::string_view::npos) {
      if (!line_cut) line_cut = keep_of_line(chunk, window, options_.max_line);
      pos = end;
      continue;
    }
    if (!line_cut) line_cut = keep_of_line(chunk, window.substr(0, cut), options_.max_line);
    chunk += window[cut];
    pos += cut + 1;
    open = channel_.send(ProcessEvent{kind, std::move(chunk), {}, line_cut});
    chunk.clear();
    line_cut = false;
  }
  if (open && !chunk.empty()) channel_.send(ProcessEvent{kind, std::move(chunk), {}, line_cut});
  channel_.finish();
}

Result<ProcessOutput> run_to_end(ProcessSpec spec, RunLimits limits) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = limits.time || limits.max_output > 0;
  if (bounded) spec.own_group = true;
  auto spawned = Child::spawn(spec);
  if (!spawned) return fail(spawned.error());
  Child& child = **spawned;
  child.take_stdin().reset();
  const auto deadline = limits.time ? std::optional(Clock::now() + *limits.time) : std::nullopt;
  // Readable once the child has ended; without it (an old kernel) the loop
  // looks again every 50 ms. Called through syscall(): the C library's
  // header declares it without C linkage.
  const UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  constexpr int kRecheck = 50;

  ProcessOutput output;
  struct Pipe {
    UniqueFd fd;
    std::string* kept;
  };
  Pipe pipes[2] = {{child.take_stdout(), &output.out}, {child.take_stderr(), &output.err}};
  std::string buf(kChunkRead, '\0');
  bool ended = false;
  std::string failure;

  for (;;) {
    if (!ended) ended = child.ended();
    const bool open = pipes[0].fd || pipes[1].fd;
    if (ended && !open) break;
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        output.timed_out = true;
        break;
      }
      timeout = static_cast<int>(left);
    }
    const bool lingering = ended && !deadline;
    if (lingering) timeout = static_cast<int>(kPipeLinger.count());
    if (!ended && !exit_fd) timeout = timeout < 0 ? kRecheck : std::min(timeout, kRecheck);

    pollfd fds[3];
    nfds_t count = 0;
    for (const auto& p : pipes)
      if (p.fd) fds[count++] = {p.fd.get(), POLLIN, 0};
    if (!ended && exit_fd) fds[count++] = {exit_fd.get(), POLLIN, 0};
    const int n = ::poll(fds, count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "watching the child: " + system_text(errno);
      break;
    }
    if (n == 0 && lingering) break;  // left open by another process, and silent
    for (auto& p : pipes) {
      if (!p.fd) continue;
      const auto polled = std::find_if(fds, fds + count, [&](const pollfd& f) { return f.fd == p.fd.get(); });
      if (polled->revents == 0) continue;
      const ssize_t r = ::read(p.fd.get(), buf.data(), buf.size());
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        p.fd.reset();
        continue;
      }
      const std::size_t room = limits.max_output == 0 ? buf.size() : limits.max_output - p.kept->size();
      p.kept->append(buf.data(), std::min(room, static_cast<std::size_t>(r)));
      if (static_cast<std::size_t>(r) > room) output.cut = true;
    }
    if (output.cut) break;
  }

  if (!output.complete() || !failure.empty()) child.kill(SIGKILL);
  for (auto& p : pipes) p.fd.reset();
  if (auto status = child.wait()) output.status = *status;
  if (!failure.empty()) return fail(failure);
  return output;
}

std::optional<std::string> answer_of(ProcessSpec spec) {
  auto run = run_to_end(std::move(spec), kAnswerLimits);
  if (!run || !run->complete()) return std::nullopt;
  return std::move(run->out);
}

}  // namespace pelorin
