/*
 * Writes a shell script named plctl and steers it through files in a state directory. Each run
 * takes the next number n, counted from 1, saves its arguments, and looks up the files for that
 * number to learn whether to wait, what to print and how to exit. The test writes those files and
 * reads back what the runs left.
 */
#include "support/scripted_plctl.h"

#include "support/temp_dir.h"

namespace pelorin::test {

namespace fs = std::filesystem;

ScriptedPlctl::ScriptedPlctl(fs::path exe_dir) : state_(exe_dir / "plctl-state") {
  fs::create_directories(state_);
  // Single quotes keep spaces and dollar signs in the path literal for the shell. The path itself
  // must not contain a single quote.
  const std::string s = "'" + state_.string() + "'";
  // A run with no files set for it prints {"ok":true} and exits with 0.
  write_file(exe_dir / "plctl",
             "#!/bin/sh\n"
             "s=" +
                 s +
                 "\n"
                 "n=$(( $(cat \"$s/count\" 2>/dev/null || echo 0) + 1 ))\n"
                 "echo $n > \"$s/count\"\n"
                 "printf '%s\\0' \"$@\" > \"$s/args-$n\"\n"
                 "if [ -e \"$s/hold-$n\" ]; then\n"
                 "  : > \"$s/waiting-$n\"\n"
                 // Never longer than a minute, so that a failed test leaves no child behind.
                 "  i=0; while [ ! -e \"$s/go-$n\" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
                 "fi\n"
                 "[ -f \"$s/err-$n\" ] && cat \"$s/err-$n\" >&2\n"
                 "if [ -f \"$s/out-$n\" ]; then cat \"$s/out-$n\"; else echo '{\"ok\":true}'; fi\n"
                 "exit $(cat \"$s/code-$n\" 2>/dev/null || echo 0)\n");
  fs::permissions(exe_dir / "plctl", fs::perms::owner_all);
}

// The script reads these files after any hold, so the reply to a held call can still be set while
// it waits.
void ScriptedPlctl::reply(int n, const std::string& out, int code, const std::string& err) {
  const std::string k = std::to_string(n);
  write_file(state_ / ("out-" + k), out);
  write_file(state_ / ("code-" + k), std::to_string(code));
  write_file(state_ / ("err-" + k), err);
}

void ScriptedPlctl::hold(int n) { write_file(state_ / ("hold-" + std::to_string(n)), ""); }
void ScriptedPlctl::release(int n) { write_file(state_ / ("go-" + std::to_string(n)), ""); }
bool ScriptedPlctl::waiting(int n) const { return fs::exists(state_ / ("waiting-" + std::to_string(n))); }

int ScriptedPlctl::calls() const {
  const std::string text = read_file(state_ / "count");
  return text.empty() ? 0 : std::stoi(text);
}

std::vector<std::string> ScriptedPlctl::args(int n) const {
  const std::string text = read_file(state_ / ("args-" + std::to_string(n)));
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    // Each argument ends with a NUL, which keeps spaces, newlines and empty arguments intact: "a",
    // NUL, NUL gives "a" and "".
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace pelorin::test
