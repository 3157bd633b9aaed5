#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pelorin {

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr int kTimeoutMs = 5000;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return fail("the single-instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Waits until fd is ready for `events` or the time runs out.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    if (!wait_fd(fd, POLLOUT, kTimeoutMs)) return false;
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Hands the launch to the running instance and waits for its answer.
bool hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd) {
  if (!write_all(fd, encode_launch(args, cwd))) return false;
  shutdown(fd, SHUT_WR);
  char ack = 0;
  if (!wait_fd(fd, POLLIN, kTimeoutMs)) return false;
  return recv(fd, &ack, 1, 0) == 1;
}

// Reads one launch message from a connected peer, answers it, and passes it on.
void serve_peer(int fd, std::shared_ptr<SingleInstance::OnLaunch> on_launch) {
  std::string message;
  char buffer[4096];
  bool complete = false;
  while (message.size() <= kMaxMessage) {
    if (!wait_fd(fd, POLLIN, kTimeoutMs)) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    message.append(buffer, static_cast<size_t>(n));
  }
  auto decoded = complete ? decode_launch(message) : fail("incomplete message");
  if (decoded) (void)write_all(fd, "1");
  close(fd);
  if (!decoded) {
    std::fprintf(stderr, "ignoring a malformed launch message: %s\n", decoded.error().c_str());
    return;
  }
  struct Job {
    std::shared_ptr<SingleInstance::OnLaunch> fn;
    std::vector<std::string> args;
    std::string cwd;
  };
  auto* job = new Job{std::move(on_launch), std::move(decoded->first), std::move(decoded->second)};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)(std::move(j->args), std::move(j->cwd));
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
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
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
  auto addr = address_of(path);
  if (!addr) return fail(addr.error());
  for (int attempt = 0; attempt < 5; ++attempt) {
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
      // Even when the running instance never answers (it is hung or
      // ending), this launch ends rather than run a second launcher.
      (void)hand_over(fd, args, cwd);
      close(fd);
      return Acquired{};
    }
    const int connect_errno = errno;
    if (connect_errno != ECONNREFUSED && connect_errno != ENOENT) {
      close(fd);
      errno = connect_errno;
      return fail(errno_text("connect"));
    }
    if (connect_errno == ECONNREFUSED) {
      // A socket file without a listener: left behind by an instance that died.
      struct stat st{};
      if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
          close(fd);
          return fail(path.string() + " exists and is not a socket");
        }
        unlink(path.c_str());
      }
    }
    const mode_t old_mask = umask(077);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    const int bind_errno = errno;
    umask(old_mask);
    if (bound == 0) {
      if (::listen(fd, 8) != 0) {
        const std::string text = errno_text("listen");
        close(fd);
        return fail(text);
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return Acquired{std::unique_ptr<SingleInstance>(new SingleInstance(fd, path))};
    }
    close(fd);
    if (bind_errno != EADDRINUSE) {
      errno = bind_errno;
      return fail(errno_text("bind"));
    }
    // Another launch bound the name in between: try to reach it.
  }
  return fail("could not claim the single-instance socket " + path.string());
}

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

void SingleInstance::listen(OnLaunch on_launch) {
  on_launch_ = std::make_shared<OnLaunch>(std::move(on_launch));
  watch_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), this);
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
  std::thread(serve_peer, peer, on_launch_).detach();
}

}  // namespace pelorin
