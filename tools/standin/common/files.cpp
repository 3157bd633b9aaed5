#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace pelorin::standin {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it has to run before any other call that could change it.
std::string errno_text(const std::string& what, const std::filesystem::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the other
// 6. An interrupted call is repeated; on any other error errno is left for the caller's message.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status_ make_parent(const std::filesystem::path& p) {
  if (!p.has_parent_path()) return {};
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return fail("cannot create " + p.parent_path().string() + ": " + ec.message());
  return {};
}

}  // namespace

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // For an empty file this sets the fail state on `s`, not on `in`, so the result is an empty
  // string and not nullopt.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

Status_ write_atomic(const std::filesystem::path& p, std::string_view content, unsigned mode) {
  if (auto st = make_parent(p); !st) return st;
  std::filesystem::path tmp = p;
  // The temporary file lies beside the target, so the rename stays within one file system and
  // readers see either the old content or the new. The process id keeps two processes from sharing
  // a temporary file.
  tmp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text("cannot write", tmp));
  bool ok = write_all(fd, content);
  // close may change errno, so the value from the failed write is kept for the message.
  int saved = errno;
  ::close(fd);
  if (!ok) {
    errno = saved;
    std::string text = errno_text("cannot write", tmp);
    ::unlink(tmp.c_str());
    return fail(text);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    std::string text = errno_text("cannot replace", p);
    ::unlink(tmp.c_str());
    return fail(text);
  }
  return {};
}

Status_ append_text(const std::filesystem::path& p, std::string_view text) {
  if (auto st = make_parent(p); !st) return st;
  // An empty text still creates the file, which lets a caller test early whether the path can be
  // written.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text("cannot open", p));
  bool ok = write_all(fd, text);
  std::string err = ok ? "" : errno_text("cannot append to", p);
  ::close(fd);
  if (!ok) return fail(err);
  return {};
}

std::string log_stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second, printed after a comma with three digits: 7 becomes
  // ",007".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::filesystem::path instance_log_path(const std::filesystem::path& instance_dir) {
  return instance_dir / "logs" / "pelorin.log";
}

void append_instance_log(const std::filesystem::path& instance_dir, std::string_view level, std::string_view logger,
                         std::string_view location, std::string_view message) {
  std::string line = "[" + log_stamp() + "] " + std::string(level) + " " + std::string(logger) + " (" +
                     std::string(location) + ") " + std::string(message) + "\n";
  // Only the logs folder is made here, never the instance directory: a log
  // line must not bring back a directory that was removed.
  fs::path logs = instance_log_path(instance_dir).parent_path();
  // mkdir makes one level only, so it fails when the instance directory is gone and the line is
  // dropped. A logs folder that already exists is fine.
  if (::mkdir(logs.c_str(), 0755) != 0 && errno != EEXIST) return;
  int fd = ::open(instance_log_path(instance_dir).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)write_all(fd, line);
  ::close(fd);
}

}  // namespace pelorin::standin
