#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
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

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return fail("the single-instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

enum class HandOver { Taken, Dropped };

// Hands the launch to the running instance and waits for its answer, for as
// long as that instance lives: it answers once it has shown itself, or ends
// the connection unanswered when it is ending itself.
HandOver hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd) {
  if (!send_all(fd, encode_launch(args, cwd), std::chrono::steady_clock::now() + kTimeout)) return HandOver::Dropped;
  shutdown(fd, SHUT_WR);
  char ack = 0;
  for (;;) {
    const ssize_t n = recv(fd, &ack, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && ack == '1' ? HandOver::Taken : HandOver::Dropped;
  }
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

  // Keeps a waiting launch's connection open until the instance is gone;
  // false when it is gone already.
  bool hold(int fd) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    held.push_back(fd);
    return true;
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
    if (!job->shared->hold(fd)) close(fd);
    return G_SOURCE_REMOVE;
  }
  job->shared->on_launch(std::move(job->args), std::move(job->cwd));
  (void)send(fd, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    if (!shared->hold(fd)) close(fd);
    return;
  }
  auto* job = new LaunchJob{std::move(shared), fd, std::move(decoded->first), std::move(decoded->second)};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_launch_job, job, drop_launch_job);
}

std::filesystem::path lock_path_of(const std::filesystem::path& socket) {
  return std::filesystem::path(socket).replace_extension(".lock");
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
                                                         const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = address_of(path);
  if (!addr) return fail(addr.error());
  const std::filesystem::path lock_path = lock_path_of(path);
  // Rounds in which an instance held the lock but did not listen (it was
  // starting, or just letting go): a short pause each, within a limit.
  int unreachable = 0;
  for (;;) {
    // The running instance is the one that holds the lock, until it ends.
    const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return fail(errno_text(("open " + lock_path.string()).c_str()));
    if (flock(lock, LOCK_EX | LOCK_NB) == 0) return become_primary(lock, path, *addr);
    const int lock_errno = errno;
    close(lock);
    if (lock_errno != EWOULDBLOCK) {
      errno = lock_errno;
      return fail(errno_text("flock"));
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text("socket"));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      // Only an instance of the same user may take the launch.
      ucred peer{};
      socklen_t len = sizeof peer;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
        close(fd);
        return fail("the single-instance socket " + path.string() + " belongs to another user");
      }
      const HandOver outcome = hand_over(fd, args, cwd);
      close(fd);
      if (outcome == HandOver::Taken) return Acquired{};
      // The running instance ended without taking this launch: it is gone
      // now (or nearly), so try again.
      unreachable = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(kUnreachablePauseMs));
      continue;
    }
    const int connect_errno = errno;
    close(fd);
    if (connect_errno != ECONNREFUSED && connect_errno != ENOENT) {
      errno = connect_errno;
      return fail(errno_text("connect"));
    }
    if (++unreachable > kUnreachableRounds) return fail("the running instance does not listen on " + path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(kUnreachablePauseMs));
  }
}

Result<SingleInstance::Acquired> SingleInstance::become_primary(int lock, const std::filesystem::path& path,
                                                                const sockaddr_un& addr) {
  // Holding the lock, this launch is the only one: a socket file found here
  // was left by an instance that has died.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      close(lock);
      return fail(path.string() + " exists and is not a socket");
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
    errno = bound != 0 ? bind_errno : errno;
    const std::string text = errno_text(bound != 0 ? "bind" : "listen");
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
  // Launches that arrive from now on stay queued on the socket until it
  // closes, which sends them to try again.
  if (watch_) g_source_remove(std::exchange(watch_, 0u));
}

int SingleInstance::on_readable(int, unsigned, void* self) {
  static_cast<SingleInstance*>(self)->accept_one();
  return G_SOURCE_CONTINUE;
}

void SingleInstance::accept_one() {
  const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(peer);
    return;
  }
  // The peer's message is read off the main thread, so a slow or silent
  // peer never holds up the event loop.
  std::thread(serve_peer, peer, shared_).detach();
}

}  // namespace pelorin
