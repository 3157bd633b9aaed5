#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/posix_io.h"

namespace pelorin {

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr auto kTimeout = std::chrono::seconds(5);
// How long a launch looks for the socket of an instance that holds the lock:
// only the moments while one starts or ends fall in that gap.
constexpr int kUnreachableRounds = 100;
constexpr int kUnreachablePauseMs = 50;
// Launches an ending instance keeps waiting at once; later ones are sent to
// try again.
constexpr size_t kMaxHeld = 64;
// What the running instance answers: the launch is taken, or the instance is
// ending and the launch waits for it to be gone.
constexpr char kTaken = '1';
constexpr char kEnding = 'w';

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

long long seconds_of(std::chrono::milliseconds limit) { return std::chrono::ceil<std::chrono::seconds>(limit).count(); }

// What sits at `path`, for a message that says why it is in the way.
std::string what_is_at(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "an unusable entry";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a special file";
}

// The address of the socket. A path too long for an address is reached
// through the descriptor of its directory, which the address then names
// under /proc/self/fd: a long home without a runtime directory still gets
// its one instance.
struct SocketAddress {
  sockaddr_un addr{};
  UniqueFd dir;  // held while the address is in use
};

Result<SocketAddress> address_of(const std::filesystem::path& path) {
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  std::string p = path.native();
  if (p.size() >= sizeof out.addr.sun_path) {
    out.dir = UniqueFd(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir)
      return fail("cannot open the folder of the single-instance socket " + path.parent_path().string() + ": " +
                  system_text(errno));
    p = "/proc/self/fd/" + std::to_string(out.dir.get()) + "/" + path.filename().string();
    if (p.size() >= sizeof out.addr.sun_path)
      return fail("the single-instance socket's name is too long: " + path.string());
  }
  std::memcpy(out.addr.sun_path, p.c_str(), p.size() + 1);
  return out;
}

enum class HandOver {
  Taken,    // the running instance took the launch
  Dropped,  // it ended, or is ending, without taking it: try again
  Silent,   // it gave no answer in time: stopped or hung
  Ending,   // it said it is ending, and has not ended in time
};

// Hands the launch to the running instance and waits for its answer: it
// answers once it has shown itself, or says it is ending and closes the
// connection when it is gone.
HandOver hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd, const InstanceLimits& limits,
                   Deadline ending_until) {
  const Deadline answer_until = std::chrono::steady_clock::now() + limits.answer;
  if (!send_all(fd, encode_launch(args, cwd), answer_until))
    return std::chrono::steady_clock::now() >= answer_until ? HandOver::Silent : HandOver::Dropped;
  shutdown(fd, SHUT_WR);
  bool ending = false;
  for (;;) {
    if (!ready_before(fd, POLLIN, ending ? ending_until : answer_until))
      return ending ? HandOver::Ending : HandOver::Silent;
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1 && byte == kTaken) return HandOver::Taken;
    if (n == 1 && byte == kEnding && !ending) {
      ending = true;
      continue;
    }
    return HandOver::Dropped;
  }
}

// The message for an entry of another kind where the lock file or the socket
// goes. It stays: it is not the launcher's to remove.
std::string in_the_way(const std::filesystem::path& path, const char* role) {
  return path.string() + " is " + what_is_at(path) + ", not the single-instance " + role +
         ": remove it, then start again";
}

// A peer of the same user on the listening socket, or -1.
int accept_same_user(int listening) {
  const int peer = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(peer);
    return -1;
  }
  return peer;
}

}  // namespace

// What the listener shares with the threads that read later launches and
// with the jobs they post to the main thread.
struct SingleInstance::Shared {
  OnLaunch on_launch;
  std::mutex mutex;
  bool leaving = false;   // the instance is ending: launches wait for its end
  bool closed = false;    // the instance has let go of its socket and lock
  std::vector<int> held;  // connections of launches that wait for the end

  // Tells a launch that the instance is ending and keeps its connection
  // open until the instance is gone; a launch beyond the limit, or one that
  // comes when the instance is gone already, is sent to try again.
  void hold(int fd) {
    {
      std::lock_guard lock(mutex);
      if (!closed && held.size() < kMaxHeld) {
        (void)send(fd, &kEnding, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        held.push_back(fd);
        return;
      }
    }
    close(fd);
  }
  bool is_leaving() {
    std::lock_guard lock(mutex);
    return leaving || closed;
  }
};

namespace {

// A launch read off the socket, to be answered on the main thread.
struct LaunchJob {
  std::shared_ptr<SingleInstance::Shared> shared;
  int fd = -1;
  std::vector<std::string> args;
  std::string cwd;
};

// Runs on the main thread: shows the running instance and answers, unless
// the instance has begun to end, in which case the launch waits for that.
gboolean run_launch_job(gpointer data) {
  auto* job = static_cast<LaunchJob*>(data);
  const int fd = std::exchange(job->fd, -1);
  if (job->shared->is_leaving()) {
    job->shared->hold(fd);
    return G_SOURCE_REMOVE;
  }
  job->shared->on_launch(std::move(job->args), std::move(job->cwd));
  (void)send(fd, &kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
  return G_SOURCE_REMOVE;
}

void drop_launch_job(gpointer data) {
  auto* job = static_cast<LaunchJob*>(data);
  if (job->fd >= 0) close(job->fd);  // never run: the launch tries again
  delete job;
}

// Reads one launch message from a connected peer and passes it on.
void serve_peer(int fd, std::shared_ptr<SingleInstance::Shared> shared) {
  Received message = receive_up_to(fd, kMaxMessage + 1, std::chrono::steady_clock::now() + kTimeout);
  auto decoded = message.ended ? decode_launch(message.data) : fail("incomplete message");
  if (!decoded) {
    close(fd);
    std::fprintf(stderr, "ignoring a malformed launch message: %s\n", decoded.error().c_str());
    return;
  }
  if (shared->is_leaving()) {
    shared->hold(fd);
    return;
  }
  auto* job = new LaunchJob{std::move(shared), fd, std::move(decoded->first), std::move(decoded->second)};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_launch_job, job, drop_launch_job);
}

std::filesystem::path lock_path_of(const std::filesystem::path& socket) {
  return std::filesystem::path(socket).replace_extension(".lock");
}

// While the instance ends its main loop no longer turns: this thread tells
// each launch that arrives to wait for the end, until `stop` is readable.
void tell_launches_to_wait(int listening, int stop, std::shared_ptr<SingleInstance::Shared> shared) {
  for (;;) {
    pollfd fds[2] = {{listening, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (const int peer = accept_same_user(listening); peer >= 0) shared->hold(peer);
  }
}

}  // namespace

std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = cwd;
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

Result<std::pair<std::vector<std::string>, std::string>> decode_launch(const std::string& bytes) {
  if (bytes.empty() || bytes.back() != '\0') return fail("the message does not end with a NUL byte");
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') {
      parts.emplace_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  std::string cwd = std::move(parts.front());
  parts.erase(parts.begin());
  return std::make_pair(std::move(parts), std::move(cwd));
}

std::filesystem::path SingleInstance::socket_path(const std::string& identifier,
                                                  const std::filesystem::path& fallback_dir) {
  const std::string name = identifier + ".sock";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(run, ec)) return std::filesystem::path(run) / name;
  }
  return fallback_dir / name;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& path,
                                                         const std::vector<std::string>& args, const std::string& cwd,
                                                         const InstanceLimits& limits) {
  auto address = address_of(path);
  if (!address) return fail(address.error());
  const sockaddr_un& addr = address->addr;
  const std::filesystem::path lock_path = lock_path_of(path);
  // Rounds in which an instance held the lock but did not listen (it was
  // starting, or just letting go): a short pause each, within a limit.
  int unreachable = 0;
  // Set once the running instance is ending: its end must come by then.
  std::optional<Deadline> ending_until;
  // Set once the running instance's queue of launches is full.
  std::optional<Deadline> full_until;
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(kUnreachablePauseMs)); };
  for (;;) {
    // The running instance is the one that holds the lock, until it ends.
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A launch that may not write the lock (its folder has turned read-only,
    // say) still sees whether an instance holds it, and hands over to that
    // one; it never becomes the instance itself, so whatever it finds there,
    // a dead socket included, stays as it is.
    int write_errno = 0;
    if (lock < 0) {
      write_errno = errno;
      if (write_errno == ELOOP || write_errno == EISDIR) return fail(in_the_way(lock_path, "lock file"));
      // Not blocking: a FIFO in the lock's place must not hold the launch.
      lock = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      struct stat st {};
      if (lock >= 0 && (fstat(lock, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(lock);
        return fail(in_the_way(lock_path, "lock file"));
      }
      if (lock < 0 && errno == ELOOP) return fail(in_the_way(lock_path, "lock file"));
    }
    const auto cannot_open = [&] {
      return fail("cannot open the single-instance lock " + lock_path.string() + ": " + system_text(write_errno));
    };
    if (lock < 0) return cannot_open();
    if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
      if (!write_errno) return become_primary(lock, path, addr);
      close(lock);  // no instance runs, and this launch cannot be one
      return cannot_open();
    }
    const int lock_errno = errno;
    close(lock);
    if (lock_errno != EWOULDBLOCK)
      return fail("cannot lock the single-instance lock " + lock_path.string() + ": " + system_text(lock_errno));

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(errno_text("socket"));
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // Only an instance of the same user may take the launch.
      ucred peer{};
      socklen_t len = sizeof peer;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid())
        return fail("the single-instance socket " + path.string() + " belongs to another user");
      const std::string running = "the running instance (process " + std::to_string(peer.pid) + ")";
      const Deadline ending = ending_until.value_or(std::chrono::steady_clock::now() + limits.ending);
      switch (hand_over(fd.get(), args, cwd, limits, ending)) {
        case HandOver::Taken:
          return Acquired{};
        case HandOver::Silent:
          return fail(running + " did not answer within " + std::to_string(seconds_of(limits.answer)) +
                      " s; it may be stopped or hung: end it, then start again");
        case HandOver::Ending:
          return fail(running + " has not ended within " + std::to_string(seconds_of(limits.ending)) +
                      " s; end it, then start again");
        case HandOver::Dropped:
          // The running instance ended, or is ending, without taking this
          // launch: try again once it is gone, within the limit.
          ending_until = ending;
          if (std::chrono::steady_clock::now() >= ending)
            return fail(running + " has not ended within " + std::to_string(seconds_of(limits.ending)) +
                        " s; end it, then start again");
          unreachable = 0;
          pause();
          continue;
      }
    }
    const int connect_errno = errno;
    if (connect_errno == EAGAIN) {
      // Launches queue up unanswered: the instance is stopped or hung.
      if (!full_until) full_until = std::chrono::steady_clock::now() + limits.answer;
      if (std::chrono::steady_clock::now() >= *full_until)
        return fail("the running instance did not take launches within " + std::to_string(seconds_of(limits.answer)) +
                    " s; it may be stopped or hung: end it, then start again");
      pause();
      continue;
    }
    if (connect_errno != ECONNREFUSED && connect_errno != ENOENT)
      return fail("cannot reach the running instance at " + path.string() + ": " + system_text(connect_errno));
    if (++unreachable > kUnreachableRounds) return fail("the running instance does not listen on " + path.string());
    pause();
  }
}

Result<SingleInstance::Acquired> SingleInstance::become_primary(int lock, const std::filesystem::path& path,
                                                                const sockaddr_un& addr) {
  // Holding the lock, this launch is the only one: a socket file found here
  // was left by an instance that has died. Anything else is left alone.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      close(lock);
      return fail(in_the_way(path, "socket"));
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const std::string text = errno_text("socket");
    close(lock);
    return fail(text);
  }
  const mode_t old_mask = umask(077);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    const std::string text = "cannot listen on the single-instance socket " + path.string() + ": " +
                             system_text(bound != 0 ? bind_errno : errno);
    close(fd);
    close(lock);
    return fail(text);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Acquired{std::unique_ptr<SingleInstance>(new SingleInstance(fd, lock, path))};
}

SingleInstance::SingleInstance(int fd, int lock_fd, std::filesystem::path path)
    : fd_(fd), lock_fd_(lock_fd), path_(std::move(path)), shared_(std::make_shared<Shared>()) {}

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  if (waiter_.joinable()) {
    (void)write(stop_waiter_.get(), "x", 1);
    waiter_.join();
  }
  close(fd_);
  unlink(path_.c_str());
  // Letting go of the lock before the waiting launches are released, so the
  // first of them to try again becomes the running instance.
  close(lock_fd_);
  std::vector<int> held;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    held.swap(shared_->held);
  }
  for (int fd : held) close(fd);
}

void SingleInstance::listen(OnLaunch on_launch) {
  shared_->on_launch = std::move(on_launch);
  watch_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), this);
}

void SingleInstance::leave() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->leaving = true;
  }
  if (watch_) g_source_remove(std::exchange(watch_, 0u));
  // The main thread is about to be busy ending: launches that arrive from
  // now on are told to wait for the end by a thread of their own.
  if (waiter_.joinable()) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;  // they stay queued until the socket closes
  UniqueFd stop_read(ends[0]);
  stop_waiter_ = UniqueFd(ends[1]);
  waiter_ = std::thread(
      [fd = fd_, stop = std::move(stop_read), shared = shared_] { tell_launches_to_wait(fd, stop.get(), shared); });
}

int SingleInstance::on_readable(int, unsigned, void* self) {
  static_cast<SingleInstance*>(self)->accept_one();
  return G_SOURCE_CONTINUE;
}

void SingleInstance::accept_one() {
  const int peer = accept_same_user(fd_);
  if (peer < 0) return;
  // The peer's message is read off the main thread, so a slow or silent
  // peer never holds up the event loop.
  std::thread(serve_peer, peer, shared_).detach();
}

}  // namespace pelorin
