#pragma once
// Child processes: start a program with an environment and pipes, learn how
// it ended, and read its output as a stream of events on threads of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "platform/posix_io.h"

namespace pelorin {

enum class Stdio { Null, Pipe };

struct ProcessSpec {
  // A name without a slash is looked up through the launcher's PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  // Added to the launcher's own environment in this order; where a name
  // occurs twice the later pair wins.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // The child leads a process group of its own, so that Child::kill() also
  // reaches whatever it starts in turn.
  bool own_group = false;
};

// How a child ended: its exit code when it exited, else the signal that ended it.
struct ExitStatus {
  std::optional<std::int32_t> code;
  int signal = 0;
};

// One started child. wait() and kill() may be called from different threads:
// a child is never signalled once it has been waited for, so its process id
// cannot have been handed to another process.
class Child {
 public:
  // Errors carry the system's text ("No such file or directory", …). Every
  // descriptor of the launcher other than the three standard ones is closed
  // in the child, and its signal mask and common signal dispositions start
  // at their defaults.
  static Result<std::unique_ptr<Child>> spawn(const ProcessSpec& spec);
  // A child that was never waited for is killed and waited for here.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::int32_t pid() const { return pid_; }
  // The launcher's ends of the pipes asked for; each can be taken once.
  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // Whether the child has ended, without waiting.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the child to end.
  Result<ExitStatus> wait();
  // Whether the child has ended, without reaping it: until it is waited
  // for, its process id (and the group it leads) stays its own.
  bool ended();
  // Sends a signal unless the child has already been waited for: to the
  // child, or to its whole process group when it leads one of its own
  // (ProcessSpec::own_group).
  void kill(int signal);

 private:
  Child() = default;
  std::int32_t pid_ = -1;
  bool own_group_ = false;
  UniqueFd in_, out_, err_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;  // set once waited for
};

// One piece of what a streamed child does.
struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Error, Exit };
  Kind kind = Kind::Error;
  std::string data;   // Stdout, Stderr: the bytes of one chunk; Error: the text
  ExitStatus status;  // Exit
  bool cut = false;   // Stderr in line mode: the line lost its end (see max_line)
};

// Once a child has ended, how long a pipe it left open (held by a process it
// left behind) may stay silent before it counts as ended.
inline constexpr std::chrono::milliseconds kPipeLinger{2000};

struct StreamOptions {
  // Standard error in line mode: from the bytes of one read (8 KiB), a chunk
  // ends after the first line feed, or when there is none after the first
  // carriage return; otherwise reading goes on until such a byte or the end.
  // The delimiter stays in the chunk. Without line mode chunks are reads.
  bool stderr_lines = false;
  // In line mode, the bytes kept of one line (0: all). The rest of a longer
  // line, up to its delimiter, is read and dropped, so one endless line holds
  // no more memory than this; its chunk is marked as cut.
  std::size_t max_line = 0;
  // The silence after the child's end that ends a pipe left open.
  std::chrono::milliseconds linger = kPipeLinger;
};

// A child whose pipes and end are watched by threads of their own, which hand
// their events over through a small blocking channel. Events of one pipe
// arrive in the pipe's order; the stream ends once the child has ended and
// both pipes have reached their end.
class ChildStream {
 public:
  static Result<std::unique_ptr<ChildStream>> start(const ProcessSpec& spec, StreamOptions options = {});
  // Closes the standard input pipe; a child whose stream has not ended yet is
  // killed, and the threads are joined.
  ~ChildStream();
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;

  std::int32_t pid() const { return child_->pid(); }
  // Blocks until the next event; empty once the stream has ended.
  std::optional<ProcessEvent> next();
  void kill(int signal) { child_->kill(signal); }

 private:
  ChildStream(std::unique_ptr<Child> child, StreamOptions options, int producers);
  void read_pipe(UniqueFd fd, ProcessEvent::Kind kind, bool lines);
  void watch_exit();

  std::unique_ptr<Child> child_;
  StreamOptions options_;
  UniqueFd stdin_;
  UniqueFd exited_;  // readable once the child has ended
  Channel<ProcessEvent> channel_;
  std::vector<std::thread> threads_;
  bool ended_ = false;
};

// The bounds of one run to the end. With either bound the child leads a
// process group of its own, and a run that passes a bound ends with that
// whole group killed and the child reaped, so that nothing it started can
// hold its pipes open and keep the caller waiting.
struct RunLimits {
  // From the start to the child's end and both pipes' end; none: no limit.
  std::optional<std::chrono::milliseconds> time;
  // The bytes kept of each output stream; 0: all. A stream that writes more
  // ends the run at once: what it wrote is no answer.
  std::size_t max_output = 0;
};

// The bounds of a run made only to read a program's short answer: the
// system's proxy settings, its preferred languages. Those programs answer
// within some tens of milliseconds and print a few hundred bytes, a few KiB
// at most. Two seconds leave room for a cold start on a busy machine while
// still freeing the caller (at start-up, the window's thread) soon; 64 KiB
// is far above any real answer and small to hold.
inline constexpr std::chrono::milliseconds kAnswerTimeLimit{2000};
inline constexpr std::size_t kAnswerOutputCap = 64 * 1024;
inline constexpr RunLimits kAnswerLimits{kAnswerTimeLimit, kAnswerOutputCap};

struct ProcessOutput {
  std::string out;
  std::string err;
  ExitStatus status;
  bool timed_out = false;  // ended at the time limit
  bool cut = false;        // ended because a stream passed its cap
  // The run ended by itself: its output is all the child wrote.
  bool complete() const { return !timed_out && !cut; }
};

// Runs a program to its end with empty input and collects both output
// streams. Fails only when it cannot be started, or when its pipes cannot be
// watched (the child is then killed); a failed wait leaves the status empty.
// Without a time limit, a pipe that a process left behind by the child keeps
// open counts as ended once it has been silent for kPipeLinger after the
// child's end.
Result<ProcessOutput> run_to_end(ProcessSpec spec, RunLimits limits = {});

// Runs a program only for what it prints, within kAnswerLimits: its standard
// output, whatever its exit status, or none when it cannot be started, passes
// the time limit or floods past the cap. One that hangs or floods thus counts
// as one that is not there.
std::optional<std::string> answer_of(ProcessSpec spec);

}  // namespace pelorin
