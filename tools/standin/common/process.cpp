/*
 * Reads pid files and /proc entries to tell whether a pid names a running process and with which
 * arguments. Anything unreadable yields nothing, false or an empty list rather than an error.
 */
#include "common/process.h"

#include <signal.h>

#include <cerrno>
#include <charconv>

#include "common/files.h"

namespace pelorin::standin {

std::optional<pid_t> read_pid_file(const std::filesystem::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // Trailing junk, overflow and pids up to 1 are refused: "1234\n" gives 1234, "12 34" gives
  // nothing.
  if (ec != std::errc() || end != s.data() + s.size() || pid <= 1) return std::nullopt;
  return pid;
}

bool process_alive(pid_t pid) {
  if (pid <= 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(0); its state letter in /proc tells.
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name may itself hold ')', so the last one counts: in "42 (a) b) S 1" the state S
  // sits two places after it.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

std::vector<std::string> process_cmdline(pid_t pid) {
  std::vector<std::string> args;
  auto text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return args;
  std::string current;
  for (char c : *text) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

}  // namespace pelorin::standin
