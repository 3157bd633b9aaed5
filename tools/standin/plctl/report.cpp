/*
 * Turns results into output: progress lines go to descriptor 2, the single JSON envelope to
 * descriptor 1. Steps times each body, prints its line through Progress and remembers the last
 * failure, from which failure() builds the Outcome.
 */
#include "plctl/report.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace pelorin::standin {

namespace {

// write may take only part of the data, so the loop drops what was written and goes on. An
// interrupted call is repeated; on other errors the rest is dropped without a report.
void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

Outcome Outcome::success(nlohmann::json data) {
  Outcome o;
  o.data = std::move(data);
  return o;
}

Outcome Outcome::failure(std::string message, std::string step, nlohmann::json data) {
  Outcome o;
  o.ok = false;
  o.message = std::move(message);
  o.data = std::move(data);
  // Setting a key needs data to be a JSON object or null; an array here would throw.
  if (!step.empty()) o.data["step"] = step;
  o.exit_code = 1;
  return o;
}

Outcome Outcome::usage(std::string message) {
  // Reuses failure without a step, then replaces its exit code 1 with 2.
  Outcome o = failure(std::move(message));
  o.exit_code = 2;
  return o;
}

void print_envelope(const Outcome& outcome) {
  using nlohmann::json;
  json env = json::object();
  env["ok"] = outcome.ok;
  env["data"] = outcome.data;
  env["error"] = outcome.ok ? json(nullptr) : json{{"message", outcome.message}};
  // Invalid UTF-8, possible in paths, is replaced; the default handler would throw.
  write_fd(1, env.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void Progress::line(std::string_view text) const {
  if (slow_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_));
  std::string out(text);
  out += '\n';
  write_fd(2, out);
}

void Progress::flood(long lines) const {
  std::string out;
  char line[128];
  // Runs to lines - 1 because the bar below is the last line. With lines = 200, i = 50 shows 25%.
  for (long i = 1; i < lines; ++i) {
    const int n = std::snprintf(
        line, sizeof line, "[%07ld] Building wheel for component-%ld  ..................................... %ld%%\n", i,
        i, i * 100 / lines);
    out.append(line, static_cast<std::size_t>(n));
    if (out.size() >= 64 * 1024) {
      write_fd(2, out);
      out.clear();
    }
  }
  for (int i = 0; i < 32; ++i) out += "\u2588";
  out += '\n';
  write_fd(2, out);
}

Status_ Steps::run(std::string_view id, std::string_view title, const std::function<Status_()>& body) {
  auto started = std::chrono::steady_clock::now();
  // A forced failure skips the body, so the step changes nothing. The command name counts for the
  // first step alone: "migrate" fails at migrate-check.
  bool forced = ctx_.sw.fails(id) || (first_ && ctx_.sw.fails(command_));
  first_ = false;
  Status_ result = forced ? Status_(fail("simulated failure (PLCTL_STANDIN_FAIL_STEP)")) : body();
  std::string line = result ? "✓ " : "✗ ";
  line += title;
  line += "  ";
  line += seconds_text(std::chrono::steady_clock::now() - started);
  ctx_.progress.line(line);
  if (!result) {
    failed_step_ = std::string(id);
    failed_message_ = std::string(title) + " failed: " + result.error();
  }
  return result;
}

Outcome Steps::failure() const { return Outcome::failure(failed_message_, failed_step_); }

std::string human_size(std::uint64_t bytes) {
  char buf[48];
  // 1572864 bytes give "(1.5 MiB)", 512 bytes give "(0.5 KiB)".
  if (bytes >= 1024ull * 1024) {
    std::snprintf(buf, sizeof buf, "(%.1f MiB)", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(buf, sizeof buf, "(%.1f KiB)", static_cast<double>(bytes) / 1024.0);
  }
  return buf;
}

}  // namespace pelorin::standin
