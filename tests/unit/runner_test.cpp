/*
 * Runs run_plctl and sync_run_plctl against a fake control tool, a shell script put into the
 * directory that the FakeShell names, and checks the arguments, the environment, the progress
 * events and the verdict drawn from exit code and printed envelope. Data passes through files in
 * one TempDir: a recording tool leaves "args" and "env" for the test to read, and a printing tool
 * copies out "err" and "out". The chosen language and the running pid belong to the whole process,
 * so SetUp resets both before each test. FakeShell gathers the events, and a test that needs an
 * empty list makes a fresh one with the same exe_dir.
 */
#include "plctl/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "plctl/desktop_settings.h"
#include "plctl/envelope.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

using nlohmann::json;
using test::FakeShell;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Serves twice: SetUp clears these names so that the machine's own proxy settings stay out, and
// child_proxy_env picks them from what the child saw. A name left out here would be neither
// cleared nor compared.
const char* const kProxyNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",        "ALL_PROXY",
                                   "all_proxy",  "NO_PROXY",   "no_proxy",    "PLCTL_SYSTEM_PROXY", "PLCTL_LANG"};

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyNames) cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    cleared_.push_back(std::make_unique<ScopedEnv>("PELORIN_HOME", (dir / "home").c_str()));
    // The test's directory comes first so that a fake scutil is found there, and the system's
    // directories follow because the scripts need cat, env and others.
    cleared_.push_back(std::make_unique<ScopedEnv>("PATH", ((dir / "path").string() + ":/usr/bin:/bin").c_str()));
    std::filesystem::create_directories(dir / "path");
    shell.exe_dir = dir / "exe";
    shell.data_dir = dir / "data";
    lock_plctl_language().set("");
    lock_running_pid().set(std::nullopt);
    (void)take_failed_step();
  }
  // The language outlives the fixture, and some tests leave it set.
  void TearDown() override { lock_plctl_language().set(""); }

  // Quoted for use inside a script, which holds as long as the path has no single quote of its
  // own.
  std::string at(const std::string& name) const { return "'" + (dir / name).string() + "'"; }

  // The fake control tool: a shell script with this body.
  void tool(const std::string& body) {
    write_file(dir / "exe" / "plctl", "#!/bin/sh\n" + body);
    std::filesystem::permissions(dir / "exe" / "plctl", std::filesystem::perms::owner_all);
  }
  // A tool that records its arguments and environment and succeeds.
  void recording_tool() {
    // Writes one argument per line. Both files are replaced at each run, so they show the latest
    // run only.
    tool("printf '%s\\n' \"$@\" > " + at("args") + "\nenv > " + at("env") + "\necho '{\"ok\":true,\"data\":7}'\n");
  }
  // A tool that prints the file `err` to its error stream, then `out` to its
  // standard output, and exits with `code`.
  void printing_tool(const std::string& err, const std::string& out, int code) {
    // The texts go through files so that quotes, control characters and broken bytes reach the
    // pipes without the shell touching them.
    write_file(dir / "err", err);
    write_file(dir / "out", out);
    tool("cat " + at("err") + " >&2\ncat " + at("out") + "\nexit " + std::to_string(code) + "\n");
  }
  void scutil(const std::string& output) {
    write_file(dir / "scutil-output", output);
    write_file(dir / "path" / "scutil", "#!/bin/sh\ncat " + at("scutil-output") + "\n");
    std::filesystem::permissions(dir / "path" / "scutil", std::filesystem::perms::owner_all);
  }
  void settings(const std::string& text) { write_file(dir / "data" / "settings.json", text); }

  std::map<std::string, std::string> child_env() const {
    std::map<std::string, std::string> env;
    std::ifstream in(dir / "env");
    for (std::string line; std::getline(in, line);) {
      // Split at the first '=' only, since a value may hold more of them. A line without one, such
      // as the rest of a value with a line break, is skipped.
      const auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
  // The proxy-related part of what the child saw.
  std::map<std::string, std::string> child_proxy_env() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : child_env())
      for (const char* name : kProxyNames)
        if (k == name) out[k] = v;
    return out;
  }
  std::vector<std::string> logged_lines(const std::string& op) {
    std::vector<std::string> lines;
    for (const auto& e : shell.events()) {
      // Checked before the name, so events of other kinds must be meant for "all" too, while only
      // the log events must carry the op.
      EXPECT_EQ(e.target, "all");
      if (e.name != "plctl-log") continue;
      const json payload = json::parse(e.payload);
      EXPECT_EQ(payload["op"], op);
      lines.push_back(payload["line"]);
    }
    return lines;
  }

  TempDir dir;
  FakeShell shell;

 private:
  // Declared after dir and therefore destroyed before it, so the environment is restored while the
  // directory it points into still exists.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

bool wait_for(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, in case the condition came true during the final sleep.
  return ready();
}

// False for a child that has ended but was not reaped, so it also shows whether the runner
// collected its child.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(Runner, ArgumentsAndResult) {
  recording_tool();
  auto r = run_plctl(shell, "start", plctl_args("start"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(7));
  const std::string d = (dir / "home" / "instances" / "desktop").string();
  EXPECT_EQ(read_file(dir / "args"), "start\n--dir\n" + d + "\n--output\njson\n");
}

TEST_F(Runner, ProxyEnvironment) {
  using Env = std::map<std::string, std::string>;
  // These come first in NO_PROXY whenever a proxy is passed on, and the system's exceptions are
  // added behind them.
  const std::string fixed = "localhost,127.0.0.1,::1";
  const std::string https_only = "HTTPSEnable : 1\nHTTPSProxy : sec.example\nHTTPSPort : 8443\n";
  const std::string http_with_exceptions =
      "HTTPEnable : 1\nHTTPProxy : web.example\nHTTPPort : 3128\nExceptionsList : <array> {\n"
      "  0 : *.local\n  1 : localhost\n  2 : \n  3 : 10.0.0.0/8\n  4 : *.local\n  5 : ::1\n}\n";
  struct Case {
    std::string name;
    std::optional<std::string> scutil_output;  // none: no scutil on PATH
    std::optional<std::string> settings_file;
    Env expected;
  };
  // Names are matched by exact spelling: the user's HTTP_PROXY replaces the detected one, while
  // http_proxy keeps it. A null switch counts as on. In the last case one entry has no value,
  // which discards the whole file, so neither its variable nor its "false" takes effect and the
  // detected proxy is passed.
  const Case cases[] = {
      {"no scutil, no settings", std::nullopt, std::nullopt, {}},
      {"only HTTPS",
       https_only,
       std::nullopt,
       {{"HTTP_PROXY", "http://sec.example:8443"},
        {"http_proxy", "http://sec.example:8443"},
        {"HTTPS_PROXY", "http://sec.example:8443"},
        {"https_proxy", "http://sec.example:8443"},
        {"NO_PROXY", fixed},
        {"no_proxy", fixed}}},
      {"only SOCKS",
       "SOCKSEnable : 1\nSOCKSProxy : s.example\nSOCKSPort : 1080\n",
       R"({"pass_system_proxy":true})",
       {{"ALL_PROXY", "socks5h://s.example:1080"},
        {"all_proxy", "socks5h://s.example:1080"},
        {"NO_PROXY", fixed},
        {"no_proxy", fixed}}},
      {"exceptions without a proxy",
       "HTTPEnable : 0\nHTTPProxy : h\nHTTPPort : 1\nExceptionsList : <array> {\n  0 : *.local\n}\n",
       std::nullopt,
       {}},
      {"exceptions: repeats, empty and fixed entries once",
       http_with_exceptions,
       R"({"pass_system_proxy":null})",
       {{"HTTP_PROXY", "http://web.example:3128"},
        {"http_proxy", "http://web.example:3128"},
        {"HTTPS_PROXY", "http://web.example:3128"},
        {"https_proxy", "http://web.example:3128"},
        {"NO_PROXY", fixed + ",*.local,10.0.0.0/8"},
        {"no_proxy", fixed + ",*.local,10.0.0.0/8"}}},
      {"switched off", http_with_exceptions, R"({"pass_system_proxy":false})", {{"PLCTL_SYSTEM_PROXY", "off"}}},
      {"user variable beats the detected proxy",
       https_only,
       R"({"env":[["HTTP_PROXY","http://mine:1"],["EXTRA","x y"]]})",
       {{"HTTP_PROXY", "http://mine:1"},
        {"http_proxy", "http://sec.example:8443"},
        {"HTTPS_PROXY", "http://sec.example:8443"},
        {"https_proxy", "http://sec.example:8443"},
        {"NO_PROXY", fixed},
        {"no_proxy", fixed}}},
      {"an unreadable settings file passes the proxy and no variables",
       https_only,
       R"({"env":[["HTTP_PROXY","http://mine:1"],{"name":"B"}],"pass_system_proxy":false})",
       {{"HTTP_PROXY", "http://sec.example:8443"},
        {"http_proxy", "http://sec.example:8443"},
        {"HTTPS_PROXY", "http://sec.example:8443"},
        {"https_proxy", "http://sec.example:8443"},
        {"NO_PROXY", fixed},
        {"no_proxy", fixed}}},
  };
  recording_tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the case before must go, or a case without a scutil or a settings file would
    // quietly use the old one.
    std::filesystem::remove(dir / "path" / "scutil");
    std::filesystem::remove(dir / "data" / "settings.json");
    if (c.scutil_output) scutil(*c.scutil_output);
    if (c.settings_file) settings(*c.settings_file);
    ASSERT_TRUE(run_plctl(shell, "start", plctl_args("start")));
    EXPECT_EQ(child_proxy_env(), c.expected);
  }
  // EXTRA was set by the case before, so its absence also shows that variables do not carry over
  // from one run to the next.
  EXPECT_EQ(child_env().count("EXTRA"), 0u);  // the last case's file was unreadable
}

TEST_F(Runner, UserVariablesAndLanguage) {
  recording_tool();
  // Variables may be given as objects, as here, or as pairs, as in the proxy cases. Of a repeated
  // name the last value counts, and a name holding '=' is dropped without failing the run,
  // although Child::spawn refuses such a name.
  settings(R"({"env":[{"name":"PLCTL_LANG","value":"fr"},{"name":"MY_VAR","value":" spaced "},)"
           R"({"name":"MY_VAR","value":"second"},{"name":"BAD=NAME","value":"x"}],"pass_system_proxy":false})");

  ASSERT_TRUE(run_plctl(shell, "start", plctl_args("start")));
  auto env = child_env();
  EXPECT_EQ(env["PLCTL_LANG"], "fr");  // no language chosen: the user's value gets through
  EXPECT_EQ(env["MY_VAR"], "second");
  // Had the bad entry been passed, the child would list "BAD=NAME=x" and child_env would file it
  // under BAD.
  EXPECT_EQ(env.count("BAD"), 0u);
  EXPECT_EQ(env["PLCTL_SYSTEM_PROXY"], "off");

  // A chosen language beats the user's "fr", which is still in the settings file.
  lock_plctl_language().set("en");
  ASSERT_TRUE(run_plctl(shell, "start", plctl_args("start")));
  EXPECT_EQ(child_env()["PLCTL_LANG"], "en");
}

TEST_F(Runner, ProgressLines) {
  struct Case {
    std::string err;
    std::vector<std::string> lines;
  };
  // White space is trimmed at the end of a line but kept at its start, and a line with nothing
  // else gives no event. A carriage return ends a line as well, so a progress display gives one
  // event per step. The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD.
  const Case cases[] = {
      {" \t \t\n\t\t\n", {}},
      {"text  \t \r\n", {"text"}},
      {"   leading kept\n", {"   leading kept"}},
      {"a\n\nb", {"a", "b"}},
      {"10%\r20%\r", {"10%", "20%"}},
      {"bad \xff byte\n", {"bad \xEF\xBF\xBD byte"}},
      {"wide\xE3\x80\x80 \n", {"wide"}},  // ideographic space is white space too
  };
  for (const auto& c : cases) {
    printing_tool(c.err, R"({"ok":true})", 0);
    // A new shell for each case keeps the events of earlier cases out of the list.
    FakeShell fresh;
    fresh.exe_dir = shell.exe_dir;
    ASSERT_TRUE(run_plctl(fresh, "install", {"install"}));
    std::vector<std::string> lines;
    for (const auto& e : fresh.events()) lines.push_back(json::parse(e.payload)["line"]);
    EXPECT_EQ(lines, c.lines) << c.err;
  }
  printing_tool("one\n", R"({"ok":true})", 0);
  ASSERT_TRUE(run_plctl(shell, "install", {"install"}));
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "plctl-log");
  EXPECT_EQ(shell.events()[0].payload, R"({"line":"one","op":"install"})");
}

TEST_F(Runner, TailKeepsTheLastTwentyLines) {
  std::string err, expected;
  for (int i = 1; i <= 25; ++i) {
    err += "line " + std::to_string(i) + "\n";
    if (i >= 6) expected += (expected.empty() ? "" : "\n") + ("line " + std::to_string(i));
  }
  printing_tool(err, "not an envelope", 3);
  auto r = run_plctl(shell, "upgrade", {"upgrade"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plctl exited with code 3: " + expected);
  // The limit holds for the error text only; each of the 25 lines still went out as an event.
  EXPECT_EQ(logged_lines("upgrade").size(), 25u);
}

TEST_F(Runner, AnOverlongProgressLineIsCutWithAMark) {
  // 16 KiB of the line are kept and the rest is dropped up to the line feed, so "next" is again a
  // line of its own.
  const std::string kept(16 * 1024, 'x');
  const std::string cut = kept + " \u2026 [line cut]";
  // 200 000 bytes without a line feed, then a normal line.
  printing_tool(std::string(200000, 'x') + "\nnext\n", "", 5);
  auto r = run_plctl(shell, "install", {"install"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plctl exited with code 5: " + cut + "\nnext");
  EXPECT_EQ(logged_lines("install"), (std::vector<std::string>{cut, "next"}));

  // A cut never splits a character: 16 383 bytes and a three-byte one.
  printing_tool(std::string(16383, 'y') + "\xE2\x82\xAC" + std::string(100, 'z'), "", 5);
  FakeShell fresh;
  fresh.exe_dir = shell.exe_dir;
  r = run_plctl(fresh, "install", {"install"});
  ASSERT_FALSE(r);
  ASSERT_EQ(fresh.events().size(), 1u);
  // The limit of 16384 bytes would fall after the first byte of the three-byte character, so the
  // cut moves back to 16383 and the character is dropped whole.
  EXPECT_EQ(json::parse(fresh.events()[0].payload)["line"], std::string(16383, 'y') + " \u2026 [line cut]");
}

TEST_F(Runner, AnEndlessLineDoesNotGrowTheRun) {
  // 64 MiB on one line: what reaches the events and the result stays small.
  tool("head -c 67108864 /dev/zero | tr '\\0' x >&2\nexit 1\n");
  auto r = run_plctl(shell, "install", {"install"});
  ASSERT_FALSE(r);
  // 16 KiB for the kept line and 1 KiB of room for the message before it and the mark behind it.
  EXPECT_LT(r.error().size(), 17u * 1024);
  const auto lines = logged_lines("install");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[line cut]"));
}

TEST_F(Runner, AChildEndedByASignalGivesAQuestionMark) {
  tool("echo dying >&2\nkill -KILL $$\n");
  auto r = run_plctl(shell, "start", {"start"});
  ASSERT_FALSE(r);
  // A signal leaves no exit code to print, so the question mark takes its place; the tail follows
  // as usual.
  EXPECT_EQ(r.error(), "plctl exited with code ?: dying");
}

TEST_F(Runner, ATrackedRunStreamsLinesAndHoldsTheChildsPidWhileItRuns) {
  // The tool records its pid, prints a line and then waits for the file "go". It gives up after
  // 1200 rounds of 0.05 s, about a minute, so a failed test does not leave it running.
  tool("echo $$ > " + at("pid") + "\necho 'first line' >&2\n" + "i=0\nwhile [ ! -e " + at("go") +
       " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" +
       "echo 'last line' >&2\necho '{\"ok\":false,\"error\":{\"message\":\"stopped\"}}'\n");
  // Starts as a failure because there is no result yet. The thread writes it, so it must not be
  // read before the join.
  Result<json> result = fail("not run");
  std::thread run([&] { result = run_plctl(shell, "quit", plctl_args("stop")); });

  // Both are seen while the tool still waits for "go".
  const bool streamed = wait_for([&] { return logged_lines("quit") == std::vector<std::string>{"first line"}; });
  std::optional<std::int32_t> seen;
  const bool tracked = wait_for([&] {
    seen = lock_running_pid().get();
    return seen && !read_file(dir / "pid").empty();
  });
  // Comes before the first ASSERT on purpose: an ASSERT that returned with the thread not yet
  // joined would end the whole test program.
  write_file(dir / "go", "");
  run.join();

  EXPECT_TRUE(streamed);
  ASSERT_TRUE(tracked);
  EXPECT_EQ(*seen, std::stoi(read_file(dir / "pid")));
  // The pid is cleared when the run ends, so that it does not go on naming a process that no
  // longer exists.
  EXPECT_EQ(lock_running_pid().get(), std::nullopt);
  EXPECT_EQ(logged_lines("quit"), (std::vector<std::string>{"first line", "last line"}));
  EXPECT_EQ(result.error(), "stopped");
}

TEST_F(Runner, UntrackedRunsLeaveThePidAlone) {
  recording_tool();
  for (const char* op : {"list", "version", "check_update", "migrate_plan"}) {
    // Plays the pid of another run in progress. These four operations must neither replace it nor
    // clear it when they end.
    lock_running_pid().set(424242);
    ASSERT_TRUE(run_plctl(shell, op, {op}));
    EXPECT_EQ(lock_running_pid().get(), 424242) << op;
  }
  lock_running_pid().set(std::nullopt);
}

TEST_F(Runner, StartFailures) {
  // Must still be there at the end: a run that never got a child has no pid to set and none to
  // clear.
  lock_running_pid().set(99);
  auto r = run_plctl(shell, "start", {"start"});  // no tool in the directory
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to run plctl: No such file or directory");

  shell.exe_dir.clear();
  r = run_plctl(shell, "start", {"start"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plctl is missing from this build: unknown executable directory");
  EXPECT_EQ(sync_run_plctl(shell, {"stop"}, 1).error(),
            "plctl is missing from this build: unknown executable directory");
  EXPECT_EQ(lock_running_pid().get(), 99);
  lock_running_pid().set(std::nullopt);
}

TEST_F(Runner, BlockingRunUsesTheLaunchersEnvironmentOnly) {
  recording_tool();
  scutil("HTTPEnable : 1\nHTTPProxy : web.example\nHTTPPort : 3128\n");
  settings(R"({"env":[["MY_VAR","x"]]})");
  lock_plctl_language().set("zh");
  ASSERT_TRUE(sync_run_plctl(shell, {"autostart", "disable"}, 20));
  const std::string d = (dir / "home" / "instances" / "desktop").string();
  // The caller passed only the two words; the blocking run adds the directory and the output
  // format itself.
  EXPECT_EQ(read_file(dir / "args"), "autostart\ndisable\n--dir\n" + d + "\n--output\njson\n");
  // PLCTL_LANG is among the compared names, so the empty map shows that the chosen "zh" is held
  // back along with the detected proxy.
  EXPECT_EQ(child_proxy_env(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(child_env().count("MY_VAR"), 0u);
}

TEST_F(Runner, BlockingRunVerdicts) {
  struct Case {
    std::string out;
    int code;
    std::optional<std::string> error;
  };
  // A failure envelope counts even with exit code 0, and unreadable output passes when the code is
  // 0. With code 2 the message ends after the colon, because this kind of run keeps no progress
  // lines to quote.
  const Case cases[] = {
      {R"({"ok":true,"data":{"x":1}})", 0, std::nullopt},
      {R"({"ok":false,"error":{"message":"nope"}})", 0, "nope"},
      {"garbage", 0, std::nullopt},
      {"garbage", 2, "plctl exited with code 2: "},
  };
  for (const auto& c : cases) {
    printing_tool("progress is discarded\n", c.out, c.code);
    auto r = sync_run_plctl(shell, {"stop"}, 20);
    EXPECT_EQ(r.has_value(), !c.error) << c.out;
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(Runner, BlockingRunReadsMoreOutputThanAPipeHolds) {
  // 1 MiB is far beyond what a pipe holds by default. If the output were read only after the
  // child's end, the child would block while writing and the run would time out.
  const std::string big(1 << 20, 'a');
  printing_tool("", R"({"ok":false,"error":{"message":")" + big + R"("}})", 0);
  auto r = sync_run_plctl(shell, {"stop"}, 20);
  ASSERT_FALSE(r);
  // A message from the envelope is cut to the same length, and gets the same kind of mark, as a
  // progress line.
  EXPECT_EQ(r.error(), big.substr(0, kMaxLineBytes) + std::string(kCutMark));
}

TEST_F(Runner, OutputBeyondItsBoundFailsTheRunWithoutGrowing) {
  const std::string overflow = "plctl wrote more than 16 MiB to its standard output, which was not read";
  // 64 MiB in a loop of 1 MiB writes, then an exit that would count as success.
  tool("dd if=/dev/zero bs=1048576 count=64 2>/dev/null\necho done >&2\nexit 0\n");
  auto r = run_plctl(shell, "install", {"install"});
  EXPECT_EQ(r, fail(overflow));
  // The tool prints "done" only after dd has written its 64 MiB, so seeing it shows that the
  // surplus was drained and the tool was not stopped halfway.
  EXPECT_EQ(logged_lines("install"), std::vector<std::string>{"done"});  // read to the end all the same
  EXPECT_EQ(sync_run_plctl(shell, {"stop"}, 60), fail(overflow));

  // Up to the bound, the output is the envelope as ever.
  const std::string padding(kMaxOutputBytes - 64, ' ');
  printing_tool("", padding + R"({"ok":true,"data":7})", 0);
  const auto data = run_plctl(shell, "install", {"install"});
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, json(7));
  EXPECT_TRUE(sync_run_plctl(shell, {"stop"}, 60));
}

TEST_F(Runner, AHangingBlockingRunTimesOutAndTheChildIsGone) {
  // exec keeps the pid, so the recorded number is that of the sleep itself, and ending it leaves
  // nothing behind.
  tool("echo $$ > " + at("pid") + "\nexec sleep 600\n");
  const auto started = std::chrono::steady_clock::now();
  auto r = sync_run_plctl(shell, {"stop"}, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plctl stop timed out");
  // Guards against giving up before the limit of one second has passed.
  EXPECT_GE(took, std::chrono::seconds(1));
  const pid_t pid = std::stoi(read_file(dir / "pid"));
  // Checked right after the return, so the run must have killed and reaped the child before it
  // reported the timeout.
  EXPECT_TRUE(process_gone(pid));

  tool("exec sleep 600\n");
  // A limit of 0 gives up on a tool that is still running, and the message names the words passed
  // by the caller without the added options.
  EXPECT_EQ(sync_run_plctl(shell, {"autostart", "disable"}, 0).error(), "plctl autostart disable timed out");
}

}  // namespace
}  // namespace pelorin
