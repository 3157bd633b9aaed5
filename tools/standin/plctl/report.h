#pragma once
// What one invocation reports: progress lines on standard error while it
// runs, and one JSON envelope on standard output at the end.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "plctl/switches.h"

namespace pelorin::standin {

struct Outcome {
  bool ok = true;
  nlohmann::json data = nlohmann::json::object();
  std::string message;
  int exit_code = 0;

  static Outcome success(nlohmann::json data = nlohmann::json::object());
  // A failed run; a non-empty step is reported as data.step.
  static Outcome failure(std::string message, std::string step = {}, nlohmann::json data = nlohmann::json::object());
  // A usage error: bad or missing arguments (exit code 2).
  static Outcome usage(std::string message);
};

// Writes {"ok":..,"data":..,"error":{"message":..} or null} and a line break.
void print_envelope(const Outcome& outcome);

class Progress {
 public:
  Progress(int slow_ms, bool chinese) : slow_ms_(slow_ms), chinese_(chinese) {}
  // One line on standard error, after the configured pause.
  void line(std::string_view text) const;
  // `lines` lines at full speed, in large writes (PLCTL_STANDIN_FLOOD).
  void flood(long lines) const;
  // The text in the language asked for through PLCTL_LANG.
  std::string_view tr(std::string_view en, std::string_view zh) const { return chinese_ ? zh : en; }
  int slow_ms() const { return slow_ms_; }

 private:
  int slow_ms_;
  bool chinese_;
};

// Everything a command needs besides its arguments.
struct Context {
  const Switches& sw;
  const Progress& progress;
};

// A sequence of named steps, each reported as "✓ Title  0.12s" or
// "✗ Title  0.12s". A step fails when its body fails or when the fail
// switch names its id (or, for the first step, the command itself).
class Steps {
 public:
  Steps(const Context& ctx, std::string command) : ctx_(ctx), command_(std::move(command)) {}
  Status_ run(std::string_view id, std::string_view title, const std::function<Status_()>& body);
  const std::string& failed_step() const { return failed_step_; }
  // The failure outcome of the last failed step.
  Outcome failure() const;

 private:
  const Context& ctx_;
  std::string command_;
  bool first_ = true;
  std::string failed_step_;
  std::string failed_message_;
};

// "(384.0 KiB)" style sizes for download lines.
std::string human_size(std::uint64_t bytes);

}  // namespace pelorin::standin
