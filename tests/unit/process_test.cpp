/*
 * Starts real children, most of them short /bin/sh scripts, and checks what comes back through
 * three ways in: Child for a bare process, ChildStream for its output as a run of events, and
 * run_to_end for a finished run with optional limits. shell_spec wraps a script in a spec, and
 * collect drains a stream into a Collected for the test to compare. Files that scripts read or
 * leave behind, such as pid files, lie in a TempDir owned by the test. ScopedEnv changes this
 * process's own environment, which the child inherits, so it has to be in place before the start.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace pelorin {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

ProcessSpec shell_spec(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // Arguments that a test appends after the script become $0, $1 and so on, so the first one
  // appended is not part of "$@".
  spec.args = {"-c", script};
  return spec;
}

struct Collected {
  std::string out;
  // Kept apart rather than joined, because line mode is tested by where the chunks are cut.
  std::vector<std::string> err_chunks;
  std::vector<std::string> errors;
  std::optional<ExitStatus> status;
  // Counted so that a second exit event would be noticed; the status alone would just be
  // overwritten.
  int exits = 0;
};

// Blocks until next() gives nothing more, so a script that does not end by itself has to be killed
// before this is called.
Collected collect(ChildStream& stream) {
  Collected c;
  while (auto e = stream.next()) {
    switch (e->kind) {
      case ProcessEvent::Kind::Stdout:
        c.out += e->data;
        break;
      case ProcessEvent::Kind::Stderr:
        c.err_chunks.push_back(e->data);
        break;
      case ProcessEvent::Kind::Error:
        c.errors.push_back(e->data);
        break;
      case ProcessEvent::Kind::Exit:
        c.status = e->status;
        ++c.exits;
        break;
    }
  }
  return c;
}

// Signal 0 only asks whether the pid exists. A child that has ended but was not reaped still
// exists, so true here also proves the reaping. ESRCH rules out EPERM, which means a living
// process of another user.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether the process ends within 5 s: it is gone, or left for its new
// parent to reap.
bool ends_soon(pid_t pid) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name stands in parentheses and may hold spaces or parentheses itself, so the last ')' is
    // its end and the state letter is two places on. In "42 (sleep) Z 1" the ')' is at 9 and the
    // 'Z' at 11.
    const auto name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z') return true;
  }
  return false;
}

TEST(Process, StreamsBothPipesAndTheExitCode) {
  auto spec = shell_spec("printf 'out-1 '; printf 'err-1\\n' >&2; printf 'out-2'; exit 7");
  auto stream = ChildStream::start(spec);
  ASSERT_TRUE(stream) << stream.error();
  const Collected c = collect(**stream);
  // Only the order within one pipe is checked. Two pipes have no common order, so where err-1
  // falls between the two halves is left open.
  EXPECT_EQ(c.out, "out-1 out-2");
  EXPECT_EQ(c.err_chunks, std::vector<std::string>{"err-1\n"});
  EXPECT_TRUE(c.errors.empty());
  EXPECT_EQ(c.exits, 1);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.status->code, 7);
  EXPECT_FALSE((*stream)->next());  // the stream stays ended
}

TEST(Process, ArgumentsAndEnvironmentReachTheChildAsGiven) {
  ScopedEnv inherited("PELORIN_PROCESS_TEST_INHERITED", "from the launcher");
  ScopedEnv replaced("PELORIN_PROCESS_TEST_REPLACED", "old");
  ProcessSpec spec = shell_spec(
      "printf '[%s]' \"$@\"; printf '|%s|%s|%s' \"$PELORIN_PROCESS_TEST_INHERITED\" "
      "\"$PELORIN_PROCESS_TEST_REPLACED\" \"$PELORIN_PROCESS_TEST_ADDED\"");
  // "name" is taken as $0 and so is missing from the expected text. The empty argument, $HOME and
  // * must arrive untouched, which shows that no second shell expands them on the way.
  spec.args.insert(spec.args.end(), {"name", "two words", "", "$HOME", "*"});
  // The repeated name shows that the last entry wins, over the first one and over the inherited
  // "old".
  spec.env = {{"PELORIN_PROCESS_TEST_REPLACED", "first"},
              {"PELORIN_PROCESS_TEST_ADDED", "a=b c"},
              {"PELORIN_PROCESS_TEST_REPLACED", "second"}};
  auto out = run_to_end(spec);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "[two words][][$HOME][*]|from the launcher|second|a=b c");
  EXPECT_EQ(out->status.code, 0);
}

TEST(Process, StartFailuresCarryTheSystemText) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "not-executable", std::filesystem::perms::owner_read);

  ProcessSpec spec;
  spec.program = dir / "missing";
  EXPECT_EQ(Child::spawn(spec).error(), "No such file or directory");
  EXPECT_EQ(ChildStream::start(spec).error(), "No such file or directory");
  if (geteuid() != 0) {
    spec.program = dir / "not-executable";
    EXPECT_EQ(Child::spawn(spec).error(), "Permission denied");
  }
  {
    // With PATH narrowed to the test's own directory, a name without a slash cannot be found
    // elsewhere on the machine.
    ScopedEnv path("PATH", dir.path().c_str());
    spec.program = "missing-program-name";
    EXPECT_EQ(run_to_end(spec).error(), "No such file or directory");
  }
  spec = shell_spec("true");
  // The explicit length keeps the zero byte in the string. Programs receive arguments as C
  // strings, so this one would arrive as "a"; the start is refused instead.
  spec.args.push_back(std::string("a\0b", 3));
  EXPECT_FALSE(Child::spawn(spec));
  spec = shell_spec("true");
  // The child would see "A=B=x" and read it as A with the value "B=x", so a name holding '=' is
  // refused.
  spec.env = {{"A=B", "x"}};
  EXPECT_FALSE(Child::spawn(spec));
}

// A name without a slash runs the first executable file of that name along
// PATH, as the system's own search would: a directory or a file that cannot
// be run is passed over, and the search fails as that search fails.
TEST(Process, ANameIsSearchedAlongThePathAsTheSystemSearchesIt) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "tool");  // a directory of that name
  write_file(dir / "b" / "tool", "#!/bin/sh\necho from b\n");
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_read);
  write_file(dir / "c" / "tool", "#!/bin/sh\necho from c \"$@\"\n");
  std::filesystem::permissions(dir / "c" / "tool", std::filesystem::perms::owner_all);
  write_file(dir / "d" / "tool", "#!/bin/sh\necho from d\n");
  std::filesystem::permissions(dir / "d" / "tool", std::filesystem::perms::owner_all);
  const auto path_of = [&](std::initializer_list<const char*> names) {
    std::string path;
    for (const char* name : names) path += (path.empty() ? "" : ":") + (dir / name).string();
    return path;
  };

  ProcessSpec spec;
  spec.program = "tool";
  spec.args = {"x"};
  const struct {
    std::string path;
    std::string out;    // what the child printed, when it ran
    std::string error;  // else why it did not start
  } cases[] = {
      {path_of({"a", "b", "c", "d"}), "from c x\n", ""},       {path_of({"missing", "d", "c"}), "from d\n", ""},
      {path_of({"a", "b"}), "", "Permission denied"},          {path_of({"missing", "a"}), "", "Permission denied"},
      {path_of({"missing"}), "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path.c_str());
    auto run = run_to_end(spec);
    if (c.error.empty()) {
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->out, c.out);
      EXPECT_EQ(run->status.code, 0);
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), c.error);
    }
  }

  // Without PATH the system's default search path is used, which holds sh.
  ScopedEnv no_path("PATH", nullptr);
  spec.program = "sh";
  spec.args = {"-c", "echo default"};
  auto run = run_to_end(spec);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "default\n");
}

TEST(Process, ASignalLeavesTheExitCodeAbsent) {
  auto out = run_to_end(shell_spec("kill -TERM $$"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, std::nullopt);
  EXPECT_EQ(out->status.signal, SIGTERM);

  // exec puts sleep in the shell's place, so the kill hits sleep itself and no grandchild is left
  // holding the pipes.
  auto stream = ChildStream::start(shell_spec("exec sleep 600"));
  ASSERT_TRUE(stream);
  (*stream)->kill(SIGKILL);
  const Collected c = collect(**stream);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.status->code, std::nullopt);
  EXPECT_EQ(c.status->signal, SIGKILL);
}

TEST(Process, LineModeCutsAtTheFirstLineFeedElseTheFirstCarriageReturn) {
  struct Case {
    std::string bytes;  // written to standard error in one write
    std::vector<std::string> chunks;
  };
  // In "a\nb\rc" the line feed cuts first, then "b\rc" has none left and is cut at its carriage
  // return, and "c" comes out at the end of the stream. "x\ry\n" stays whole because its line feed
  // takes precedence over the earlier carriage return.
  const Case cases[] = {
      {"a\nb\rc", {"a\n", "b\r", "c"}}, {"x\ry\n", {"x\ry\n"}}, {"1\r2\r", {"1\r", "2\r"}},
      {"\n\n", {"\n", "\n"}},           {"no end", {"no end"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Going through a file keeps the control characters out of the shell's quoting and lets cat
    // pass them on in one write.
    write_file(dir / "bytes", c.bytes);
    StreamOptions options;
    options.stderr_lines = true;
    auto stream = ChildStream::start(shell_spec("cat '" + (dir / "bytes").string() + "' >&2"), options);
    ASSERT_TRUE(stream);
    EXPECT_EQ(collect(**stream).err_chunks, c.chunks) << c.bytes;
  }
}

TEST(Process, LineModeKeepsALongLineWhole) {
  TempDir dir;
  // More than the 64 KiB a Linux pipe holds by default, so the line cannot arrive in one read and
  // has to be put together from pieces.
  const std::string line(300000, 'x');
  write_file(dir / "bytes", line + "\nnext");
  StreamOptions options;
  options.stderr_lines = true;
  auto stream = ChildStream::start(shell_spec("cat '" + (dir / "bytes").string() + "' >&2"), options);
  ASSERT_TRUE(stream);
  EXPECT_EQ(collect(**stream).err_chunks, (std::vector<std::string>{line + "\n", "next"}));
}

TEST(Process, InputIsEmptyAndOnlyTheStandardDescriptorsAreInherited) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // A lower number would mean that the test itself runs without one of its standard descriptors,
  // and the list below would then say nothing about the leak.
  ASSERT_GE(leaked, 3);
  // cat comes first because an empty input ends it at once without output; inherited input would
  // hold it up or show among the names.
  auto out = run_to_end(shell_spec("cat; ls /proc/$$/fd"));
  ::close(leaked);
  ASSERT_TRUE(out);
  std::istringstream fds(out->out);
  std::vector<std::string> names;
  for (std::string n; fds >> n;) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Process, AChildThatLeavesItsPipesToAnotherProcessStillEnds) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  StreamOptions options;
  options.linger = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  // The background sleep inherits both pipes, so they do not reach their end when the shell exits.
  // Without a bound on the wait, the stream would last as long as the sleep.
  auto stream = ChildStream::start(shell_spec("sleep 600 & echo $! > '" + pid_file.string() + "'; echo done"), options);
  ASSERT_TRUE(stream);
  const Collected c = collect(**stream);
  const auto took = std::chrono::steady_clock::now() - started;
  const pid_t left = std::stoi(test::read_file(pid_file));
  ::kill(left, SIGKILL);
  EXPECT_EQ(c.out, "done\n");
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.status->code, 0);
  // Far below the 600 s of the sleep, so the stream cannot have ended by the pipes closing, yet
  // wide enough for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(60));
}

// A run with a time limit ends at the limit whoever holds its pipes: the
// child itself, a process it waits for, or one it left behind. All of them
// are killed, the child is reaped, and what came before the limit is kept.
TEST(Process, ABoundedRunEndsAtItsTimeLimitWithEverythingItStarted) {
  TempDir dir;
  const std::string pid_file = "'" + (dir / "pid").string() + "'";
  const struct {
    const char* what;
    std::string script;
    std::string out;
    // The shell that leaves a child behind has already exited with 0 when the limit strikes, so it
    // keeps that code while the run still counts as timed out.
    std::optional<std::int32_t> code;  // else killed
  } cases[] = {
      {"sleeps", "exec sleep 600", "", std::nullopt},
      {"waits for a child that holds the pipes", "sleep 600 & echo $! > " + pid_file + "; wait", "", std::nullopt},
      {"leaves a child that holds the pipes", "sleep 600 & echo $! > " + pid_file + "; echo left", "left\n", 0},
      {"answers, then hangs", "printf 'HTTPEnable : 1\\n'; sleep 600 & echo $! > " + pid_file + "; wait",
       "HTTPEnable : 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case writes no pid file, and a later one must not be judged by the pid of the case
    // before it.
    std::filesystem::remove(dir / "pid");
    const auto started = std::chrono::steady_clock::now();
    auto run = run_to_end(shell_spec(c.script), {std::chrono::milliseconds(300), kAnswerOutputCap});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run) << run.error();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->cut);
    EXPECT_FALSE(run->complete());
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->status.code, c.code);
    if (!c.code) {
      EXPECT_EQ(run->status.signal, SIGKILL);
    }
    if (std::filesystem::exists(dir / "pid")) {
      const pid_t left = std::stoi(test::read_file(dir / "pid"));
      // The sleep is a grandchild that this process cannot reap, so its end is looked for in /proc
      // rather than with process_gone.
      EXPECT_TRUE(ends_soon(left));
      ::kill(left, SIGKILL);
    }
  }
}

// What a bounded run keeps of each stream stops at the cap: a program that
// writes more is ended at once, while one that writes exactly the cap has
// given its whole answer. A program writing one byte past the cap may well
// have ended on its own by the time the reader sees that byte, so only the
// endless writers must have been killed.
TEST(Process, ABoundedRunKeepsNoMoreThanItsCap) {
  constexpr std::size_t cap = kAnswerOutputCap;
  enum class End { Exit0, Killed, Either };
  const struct {
    // The cap holds for each stream on its own: "fine\n" keeps its 5 bytes while standard error
    // runs over. The two head cases lie on either side of the cap of 65536 bytes, and only the one
    // with 65537 is cut.
    const char* script;
    bool cut;
    std::size_t out, err;  // bytes kept
    End end;
  } cases[] = {
      {"yes | head -c 3G", true, cap, 0, End::Killed},
      {"echo fine; yes | head -c 3G >&2", true, 5, cap, End::Killed},
      {"head -c 65536 /dev/zero", false, cap, 0, End::Exit0},
      {"head -c 65537 /dev/zero", true, cap, 0, End::Either},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto started = std::chrono::steady_clock::now();
    // The limit of 60 s is far from the 5 s allowed below, so a quick end is the cap's doing.
    auto run = run_to_end(shell_spec(c.script), {std::chrono::seconds(60), cap});
    ASSERT_TRUE(run) << run.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(run->cut, c.cut);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->out.size(), c.out);
    EXPECT_EQ(run->err.size(), c.err);
    EXPECT_EQ(run->complete(), !c.cut);
    switch (c.end) {
      case End::Killed:
        EXPECT_EQ(run->status.signal, SIGKILL);
        break;
      case End::Exit0:
        EXPECT_EQ(run->status.code, 0);
        break;
      case End::Either:
        EXPECT_TRUE(run->status.signal == SIGKILL || run->status.code == 0);
        break;
    }
  }
}

TEST(Process, DroppingAStreamEarlyEndsTheChild) {
  pid_t pid;
  {
    auto stream = ChildStream::start(shell_spec("exec sleep 600"));
    ASSERT_TRUE(stream);
    pid = (*stream)->pid();
  }
  // The stream's destructor must have both killed and reaped the child by now; a child that was
  // only killed would still be found.
  EXPECT_TRUE(process_gone(pid));
}

TEST(Process, TryWaitReportsARunningChildThenItsEnd) {
  // read blocks on the open pipe, so the first try_wait is sure to meet a running child.
  ProcessSpec spec = shell_spec("read line; exit 3");
  spec.in = Stdio::Pipe;
  auto child = Child::spawn(spec);
  ASSERT_TRUE(child);
  auto first = (*child)->try_wait();
  ASSERT_TRUE(first);
  // The outer result says that the call worked, and the empty inner one that the child has not
  // ended.
  EXPECT_FALSE(*first);
  (*child)->take_stdin().reset();  // end of input lets it finish
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  // The system hands out an exit status once, and wait has already taken it, so this answer must
  // come from what the Child remembered.
  auto again = (*child)->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 3);
}

}  // namespace
}  // namespace pelorin
