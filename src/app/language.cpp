#include "app/language.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/trim.h"

extern char** environ;

namespace pelorin {

namespace {

bool starts_with_zh(std::string_view text) {
  return text.size() >= 2 && (text[0] == 'z' || text[0] == 'Z') && (text[1] == 'h' || text[1] == 'H');
}

// Standard output of `defaults read -g AppleLanguages`, or none when it cannot
// be started. Its exit status is not looked at.
std::optional<std::string> read_language_list() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "defaults", arg1[] = "read", arg2[] = "-g", arg3[] = "AppleLanguages";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "defaults", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

}  // namespace

bool prefers_chinese() {
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    const std::string_view text(value);
    if (lossy_utf8(text) == text && starts_with_zh(text)) return true;
  }

  const auto output = read_language_list();
  if (!output) return false;
  const std::string text = lossy_utf8(*output);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n(),", start);
    if (end == std::string::npos) end = text.size();
    std::string_view entry = trim_white_space(std::string_view(text).substr(start, end - start));
    while (!entry.empty() && entry.front() == '"') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '"') entry.remove_suffix(1);
    if (!entry.empty()) return starts_with_zh(entry);
    start = end + 1;
  }
  return false;
}

}  // namespace pelorin
