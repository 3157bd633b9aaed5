#include "app/language.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "app/tray.h"
#include "common/text.h"
#include "plctl/runner.h"

extern char** environ;

namespace pelorin {

namespace {

// Whether the text, lower-cased, starts with "zh". No character outside ASCII
// lower-cases to "z" or "h", and lower-casing never empties a text, so
// folding the ASCII letters decides exactly as full lower-casing would.
bool starts_with_zh(std::string_view s) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return s.size() >= 2 && lower(s[0]) == 'z' && lower(s[1]) == 'h';
}

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

// Runs `defaults read -g AppleLanguages` from the search path and returns
// its standard output, or nothing when it cannot be started.
std::optional<std::string> system_language_list() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "defaults", arg1[] = "read", arg2[] = "-g", arg3[] = "AppleLanguages";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, "defaults", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

}  // namespace

bool first_language_is_chinese(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::string_view rest = text;
  while (true) {
    const size_t cut = rest.find_first_of("\n(),");
    std::string_view piece = trim_white_space(rest.substr(0, cut));
    while (piece.starts_with('"')) piece.remove_prefix(1);
    while (piece.ends_with('"')) piece.remove_suffix(1);
    if (!piece.empty()) return starts_with_zh(piece);
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

bool prefers_chinese() {
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    const char* value = std::getenv(name);
    if (value && valid_utf8(value) && starts_with_zh(value)) return true;
  }
  const auto output = system_language_list();
  return output && first_language_is_chinese(*output);
}

Status_ set_ui_prefs(App& app, const std::map<std::string, std::string>& tray_labels,
                     const std::string& plctl_language) {
  lock_plctl_language().set(plctl_language == "zh" || plctl_language == "en" ? plctl_language : std::string());
  auto menu = build_tray_menu(tray_labels);
  if (!menu) return fail(menu.error());
  return app.shell.set_tray_menu(kTrayId, *menu);
}

}  // namespace pelorin
