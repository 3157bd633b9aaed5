// The control-tool stand-in's argument handling, listing, settings changes,
// version and test switches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "standin/harness.h"
#include "support/temp_dir.h"

namespace pelorin::test::standin {
namespace {

// Gets the envelope's error message, or a placeholder holding the raw output, so that a failed
// fragment search shows what the tool printed. The json here is a local non-const value, so
// looking up a missing "error" adds a null, which is not an object and takes the placeholder path.
std::string message_of(const ToolRun& run) {
  nlohmann::json env = run.json();
  if (!env.is_object() || !env["error"].is_object()) return "<no error message: " + run.out + ">";
  return env["error"]["message"].get<std::string>();
}

// Runs each malformed command line by itself and requires a parseable envelope with ok false, a
// fitting message and a non-zero exit code.
TEST(PlctlArguments, MalformedInvocationsAnswerWithAUsageEnvelope) {
  TempDir tmp;
  // Only a path string: the test never creates this directory, so the check after the loop can
  // tell whether a rejected command wrote to the disk.
  const std::string d = (tmp / "home" / "instances" / "desktop").string();
  struct Case {
    std::vector<std::string> args;  // complete, "--output json" included where wanted
    std::string fragment;
  };
  // A row expects the message for its own mistake. "start --dir --output json" must report the
  // missing value and not take "--output" as the directory. The bad ports are 70000, above the
  // 65535 limit, a number with a letter inside, and zero; 5300 given twice shows that the web and
  // debug ports may not be equal.
  const std::vector<Case> cases = {
      {{}, "no command"},
      {{"--output", "json"}, "no command"},
      {{"version"}, "missing \"--output json\""},
      {{"version", "--output", "yaml"}, "unsupported output format"},
      {{"--output", "json", "version"}, "must be the last"},
      {{"frobnicate", "--output", "json"}, "unknown command"},
      {{"autostart", "--output", "json"}, "needs a sub-command"},
      {{"autostart", "toggle", "--dir", d, "--output", "json"}, "unknown command"},
      {{"start", "--output", "json"}, "needs --dir"},
      {{"start", "--dir", "--output", "json"}, "--dir needs a value"},
      {{"start", "--dir", "--verbose", "--output", "json"}, "--dir needs a value"},
      {{"start", "--dir=", "--output", "json"}, "non-empty value"},
      {{"start", "--dir", d, "--dir", d, "--output", "json"}, "more than once"},
      {{"start", "--dir", d, "--force", "--output", "json"}, "unknown option --force"},
      {{"list", "--verbose=yes", "--output", "json"}, "takes no value"},
      {{"version", "extra", "--output", "json"}, "unexpected argument"},
      {{"sysconfig", "set", "proxy.http", "--output", "json"}, "needs KEY TEXT"},
      {{"install", "--dir", d, "--port", "70000", "--yes", "--output", "json"}, "--port must be a port number"},
      {{"install", "--dir", d, "--port", "53x0", "--yes", "--output", "json"}, "--port must be a port number"},
      {{"install", "--dir", d, "--port", "0", "--yes", "--output", "json"}, "--port must be a port number"},
      {{"install", "--dir", d, "--port", "5300", "--plugin-debug-port", "5300", "--yes", "--output", "json"},
       "must differ"},
      {{"install", "--dir", d, "--port", "5300", "--driver", "podman", "--yes", "--output", "json"}, "--driver"},
      {{"install", "--dir", d, "--port", "5300", "--output", "json"}, "--yes"},
      {{"install", "--dir", "/desktop", "--port", "5300", "--yes", "--output", "json"}, "instances"},
      {{"upgrade", "--dir", d, "--output", "json"}, "no Pelorin instance"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Uses run_tool because run_plctl appends "--output json" itself, and the rows about that
    // option need to control the end of the command line.
    ToolRun run = run_tool(tool_path("plctl"), c.args);
    nlohmann::json env = run.json();
    // Ends the test here when the output did not parse, since looking up "ok" in a discarded value
    // would throw.
    ASSERT_TRUE(env.is_object()) << "stdout: " << run.out;
    EXPECT_EQ(env["ok"], false);
    EXPECT_NE(message_of(run).find(c.fragment), std::string::npos) << message_of(run);
    EXPECT_NE(run.exit_code, 0);
  }
  EXPECT_FALSE(fs::exists(tmp / "home"));
}

// The exit code separates two kinds of failure: 2 for a command line that is not understood, 1 for
// a well-formed command that could not be carried out, here because the directory holds no
// instance.
TEST(PlctlArguments, UsageErrorsExitWithTwoAndFailuresWithOne) {
  EXPECT_EQ(run_plctl({"frobnicate"}).exit_code, 2);
  EXPECT_EQ(run_plctl({"start", "--dir", "/nonexistent/instances/x"}).exit_code, 1);
}

TEST(PlctlArguments, BytesThatAreNotUtf8StillGiveValidJson) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, while JSON text has to be UTF-8. The
  // path comes back in the error message, so the tool must replace such bytes before it writes the
  // envelope; the last check looks for the replacement character's three bytes.
  ToolRun run = run_plctl({"start", "--dir", "/tmp/\xff\xfe/instances/x"});
  nlohmann::json env = run.json();
  ASSERT_TRUE(env.is_object()) << run.out;
  EXPECT_EQ(env["ok"], false);
  EXPECT_NE(message_of(run).find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
}

TEST(PlctlVersion, ReportsItsVersion) {
  ToolRun run = run_plctl({"version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.json()["data"]["version"], "0.9.3");
  // The same command with the override set must report the given version instead of the built-in
  // one.
  EXPECT_EQ(run_plctl({"version"}, {{"PLCTL_STANDIN_VERSION", "1.2.3"}}).json()["data"]["version"], "1.2.3");
}

// Gives each test its own home directory and remembers the instances installed there, so that
// servers started by a test do not outlive it.
class PlctlHome : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, while the instance directories and the pid files in
  // them can still be read.
  void TearDown() override {
    for (const auto& d : dirs_) kill_server_by_pid_file(d);
  }
  // Installs an instance through the tool itself and returns the web port picked for it. A failed
  // install is reported with EXPECT, because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::uint16_t install(const std::string& name, const std::string& driver = "native") {
    fs::path dir = home_ / "instances" / name;
    // Recorded before the install runs, so that TearDown also visits an instance whose install
    // failed halfway.
    dirs_.push_back(dir);
    std::uint16_t port = free_port();
    ToolRun run =
        run_plctl({"install", "--dir", dir.string(), "--driver", driver, "--yes", "--port", std::to_string(port)});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return port;
  }
  // "list" is called without --dir; this variable tells it which home to look through.
  EnvList home_env() const { return {{"PELORIN_HOME", home_.string()}}; }

  // The order of these members matters: they are initialised from top to bottom, home_ is built
  // from tmp_, and desktop_ from home_.
  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path desktop_ = home_ / "instances" / "desktop";
  std::vector<fs::path> dirs_;
};

// Sets up one running, one empty and one stopped instance and expects them ordered by name:
// desktop, empty, old.
TEST_F(PlctlHome, ListShowsEveryInstanceDirectoryWithItsState) {
  std::uint16_t desktop_port = install("desktop");
  std::uint16_t old_port = install("old", "docker");
  fs::create_directories(home_ / "instances" / "empty");
  // A plain file beside the instance directories. It must not be listed, which is why the count
  // below is three and not four.
  write_file(home_ / "instances" / "desktop.install-pending", "");
  ASSERT_EQ(run_plctl({"start", "--dir", desktop_.string()}).exit_code, 0);

  ToolRun run = run_plctl({"list"}, home_env());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  nlohmann::json instances = run.json()["data"]["instances"];
  ASSERT_TRUE(instances.is_array());
  ASSERT_EQ(instances.size(), 3u) << instances;

  EXPECT_EQ(instances[0]["dir"], desktop_.string());
  EXPECT_EQ(instances[0]["status"], "running");
  EXPECT_EQ(instances[0]["port"], desktop_port);

  EXPECT_EQ(instances[1]["dir"], (home_ / "instances" / "empty").string());
  EXPECT_EQ(instances[1]["status"], "not_installed");
  // A directory without an installation has no recorded port, so the key is left out instead of
  // being set to 0 or null.
  EXPECT_FALSE(instances[1].contains("port"));

  EXPECT_EQ(instances[2]["dir"], (home_ / "instances" / "old").string());
  EXPECT_EQ(instances[2]["status"], "stopped");
  EXPECT_EQ(instances[2]["port"], old_port);
  EXPECT_EQ(instances[2]["driver"], "docker");
}

TEST_F(PlctlHome, ListOfAnEmptyHomeAndAGivenListing) {
  // Nothing has been installed, so this test has not created the home directory; the listing must
  // still succeed with an empty array.
  ToolRun empty = run_plctl({"list"}, home_env());
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.json()["data"]["instances"], nlohmann::json::array());

  // The field types are wrong on purpose: a number as directory, a negative port, an object as
  // migration target. The tool has to hand the file's content on unchanged, which lets other tests
  // feed odd listings to whoever reads them.
  write_file(tmp_ / "listing.json", R"([{"dir": 7, "port": -1, "migrated_to": {"x": 1}}])");
  ToolRun given = run_plctl({"list"}, {{"PLCTL_STANDIN_LIST_FILE", (tmp_ / "listing.json").string()}});
  EXPECT_EQ(given.json()["data"]["instances"], nlohmann::json::parse(read_file(tmp_ / "listing.json")));
}

TEST_F(PlctlHome, SysconfigStoresEachSettingWithItsType) {
  install("desktop");
  const fs::path config = desktop_ / "data" / "config.yaml";
  // Adds a section that no setting below belongs to. After each change server.name must still be
  // there, which shows that the tool edits the file instead of writing a new one from its known
  // keys.
  write_file(config, read_file(config) + "server:\n  name: mine  # kept\n");

  struct Case {
    std::string key, text;
    // Receives the node found by following the dotted key through the file.
    std::function<void(const YAML::Node&)> check;
    // Whether the change, though accepted, must come with at least one warning.
    bool warns;
  };
  const std::vector<Case> cases = {
      {"plugin.tool_call_timeout_seconds", "180.0",
       [](const YAML::Node& n) {
         // yaml-cpp converts to int only when the whole scalar is an integer, so a stored "180.0"
         // would throw here. The tool therefore has to write 180.
         EXPECT_EQ(n.as<int>(), 180);
         // yaml-cpp gives plain scalars the tag "?" and quoted ones "!". A number must be plain,
         // whereas the webhook prefix "180" further down must be quoted to remain a text.
         EXPECT_EQ(n.Tag(), "?");
       },
       false},
      {"plugin.tool_call_timeout_seconds", "12.75",
       [](const YAML::Node& n) { EXPECT_DOUBLE_EQ(n.as<double>(), 12.75); }, false},
      {"plugin.github_mirror.enabled", "false", [](const YAML::Node& n) { EXPECT_FALSE(n.as<bool>()); }, false},
      {"box.enabled", "true", [](const YAML::Node& n) { EXPECT_TRUE(n.as<bool>()); }, false},
      // Texts stay texts, also when they look like numbers or booleans.
      {"api.webhook_prefix", "180", [](const YAML::Node& n) { EXPECT_EQ(n.Tag(), "!"); }, true},
      {"proxy.http", " x ", [](const YAML::Node& n) { EXPECT_EQ(n.as<std::string>(), " x "); }, true},
      {"proxy.https", "http://127.0.0.1:7890",
       [](const YAML::Node& n) { EXPECT_EQ(n.as<std::string>(), "http://127.0.0.1:7890"); }, false},
      {"proxy.https", "", [](const YAML::Node& n) { EXPECT_EQ(n.as<std::string>(), ""); }, false},
      {"box.backend", "docker", [](const YAML::Node& n) { EXPECT_EQ(n.as<std::string>(), "docker"); }, true},
      {"box.backend", "host", [](const YAML::Node& n) { EXPECT_EQ(n.as<std::string>(), "host"); }, true},
  };
  // The cases share one file and run in order, so a later one replaces an earlier value: the
  // timeout is first 180 and then 12.75.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.text);
    ToolRun run = run_plctl({"sysconfig", "set", c.key, c.text, "--dir", desktop_.string(), "--yes"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    nlohmann::json warnings = run.json()["data"]["warnings"];
    ASSERT_TRUE(warnings.is_array());
    EXPECT_EQ(!warnings.empty(), c.warns) << warnings;

    YAML::Node root = YAML::LoadFile(config.string());
    YAML::Node node = root;
    std::istringstream parts(c.key);
    // Walks down one level per key part; "plugin.github_mirror.enabled" takes three steps. reset
    // only points the handle at the child, whereas assigning with = would change the loaded tree
    // itself, and root is still needed below.
    for (std::string part; std::getline(parts, part, '.');) node.reset(node[part]);
    c.check(node);
    EXPECT_EQ(root["server"]["name"].as<std::string>(), "mine");
  }
}

TEST_F(PlctlHome, SysconfigRefusesBadChangesAndLeavesTheFileAlone) {
  install("desktop");
  const fs::path config = desktop_ / "data" / "config.yaml";
  const std::string before = read_file(config);
  // Covers an unknown key, a key in the wrong case, "yes" where only a boolean will do, and
  // timeouts that are zero, negative, not a number, empty or too large for a double, as 1e999 is.
  // The last row names a backend that is not accepted.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"proxy.ftp", "x"},
      {"PROXY.HTTP", "http://a"},
      {"box.enabled", "yes"},
      {"plugin.tool_call_timeout_seconds", "0"},
      {"plugin.tool_call_timeout_seconds", "-3"},
      {"plugin.tool_call_timeout_seconds", "nan"},
      {"plugin.tool_call_timeout_seconds", "1e999"},
      {"plugin.tool_call_timeout_seconds", ""},
      {"box.backend", "vm"},
  };
  for (const auto& [key, text] : bad) {
    SCOPED_TRACE(key + " = " + text);
    ToolRun run = run_plctl({"sysconfig", "set", key, text, "--dir", desktop_.string(), "--yes"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.json()["ok"], false);
    // Compares the full text with the state before the first attempt, so even a harmless-looking
    // reformatting by a refused change would show.
    EXPECT_EQ(read_file(config), before);
  }
  // The change itself is valid; it fails only because the switch names this step as "sysconfig:"
  // followed by the key. The file must stay as it was here too.
  ToolRun forced = run_plctl({"sysconfig", "set", "box.enabled", "false", "--dir", desktop_.string(), "--yes"},
                             {{"PLCTL_STANDIN_FAIL_STEP", "sysconfig:box.enabled"}});
  EXPECT_EQ(forced.json()["ok"], false);
  EXPECT_EQ(read_file(config), before);
  // With the same switch set, a different key must go through, which shows that the forced failure
  // is limited to the named key.
  ToolRun other = run_plctl({"sysconfig", "set", "box.backend", "docker", "--dir", desktop_.string(), "--yes"},
                            {{"PLCTL_STANDIN_FAIL_STEP", "sysconfig:box.enabled"}});
  EXPECT_EQ(other.json()["ok"], true);
}

TEST_F(PlctlHome, SysconfigBuildsMissingSectionsButNeverOverwritesAText) {
  install("desktop");
  const fs::path config = desktop_ / "data" / "config.yaml";
  // Here "proxy" is a text, so proxy.http has no section to go into. The tool must refuse, as
  // creating the section would destroy the existing value.
  write_file(config, "proxy: direct\n");
  ToolRun blocked = run_plctl({"sysconfig", "set", "proxy.http", "http://a", "--dir", desktop_.string(), "--yes"});
  EXPECT_EQ(blocked.json()["ok"], false);
  EXPECT_NE(message_of(blocked).find("not a mapping"), std::string::npos);
  EXPECT_EQ(read_file(config), "proxy: direct\n");

  // Without a file, the tool has to create it along with both levels above "enabled".
  fs::remove(config);
  ToolRun created =
      run_plctl({"sysconfig", "set", "plugin.github_mirror.enabled", "false", "--dir", desktop_.string(), "--yes"});
  EXPECT_EQ(created.json()["ok"], true) << created.out;
  EXPECT_FALSE(YAML::LoadFile(config.string())["plugin"]["github_mirror"]["enabled"].as<bool>());
}

TEST(PlctlSwitches, LogRecordsArgumentsAndThePassedEnvironment) {
  TempDir tmp;
  const std::string log = (tmp / "calls.jsonl").string();
  // MY_VAR is to be logged because PLCTL_STANDIN_LOG_VARS names it. UNRELATED_VAR is passed to the
  // tool as well but named nowhere, so it must be missing from the record.
  const EnvList env = {{"PLCTL_STANDIN_LOG", log},
                       {"PLCTL_STANDIN_LOG_VARS", "MY_VAR"},
                       {"PLCTL_LANG", "zh"},
                       {"PLCTL_SYSTEM_PROXY", "off"},
                       {"HTTP_PROXY", "http://127.0.0.1:9"},
                       {"no_proxy", "localhost"},
                       {"MY_VAR", "1"},
                       {"UNRELATED_VAR", "2"}};
  run_plctl({"version"}, env);
  // An unknown command ends in a usage error, yet it must be logged like the first one, as a
  // second line in the same file.
  run_plctl({"frobnicate", "--x"}, env);

  std::istringstream lines(read_file(log));
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  // The recorded arguments include the "--output json" that run_plctl appended.
  EXPECT_EQ(records[0]["args"], nlohmann::json({"version", "--output", "json"}));
  EXPECT_EQ(records[1]["args"], nlohmann::json({"frobnicate", "--x", "--output", "json"}));
  const nlohmann::json& seen = records[0]["env"];
  EXPECT_EQ(seen["PLCTL_LANG"], "zh");
  EXPECT_EQ(seen["PLCTL_SYSTEM_PROXY"], "off");
  EXPECT_EQ(seen["HTTP_PROXY"], "http://127.0.0.1:9");
  EXPECT_EQ(seen["no_proxy"], "localhost");
  EXPECT_EQ(seen["MY_VAR"], "1");
  EXPECT_FALSE(seen.contains("UNRELATED_VAR"));
}

TEST(PlctlSwitches, GarbageGivesNoEnvelopeAndAFailingExit) {
  ToolRun run = run_plctl({"version"}, {{"PLCTL_STANDIN_GARBAGE", "version"}});
  // Both checks are needed: empty output would not parse either, but the switch is meant to print
  // something that is not JSON.
  EXPECT_FALSE(run.out.empty());
  EXPECT_TRUE(run.json().is_discarded());
  EXPECT_NE(run.exit_code, 0);
  // Other commands are untouched.
  EXPECT_EQ(run_plctl({"list"}, {{"PLCTL_STANDIN_GARBAGE", "version"}}).json()["ok"], true);
}

TEST(PlctlSwitches, HangWaitsUntilKilled) {
  // Child runs the program with exactly these arguments, so "--output json" is spelled out.
  // Standard error is merged in because read_line would otherwise see standard output only, and
  // progress goes to standard error.
  Child child(tool_path("plctl"), {"upgrade", "--dir", "/x/instances/y", "--dry-run", "--output", "json"},
              {{"PLCTL_STANDIN_HANG", "upgrade-dry-run"}}, /*merge_stderr=*/true);
  // Waiting for a line first makes sure that the tool has started, so the 300 ms below measure the
  // hang and not a slow launch.
  auto line = child.read_line();
  ASSERT_TRUE(line) << "the hanging tool reports a progress line first";
  EXPECT_FALSE(child.wait_exit(std::chrono::milliseconds(300)));
  child.signal(SIGTERM);
  auto status = child.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  // The process must have died from the signal itself; a tool that caught SIGTERM and exited
  // normally would fail here.
  EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST(PlctlSwitches, SlowModePausesBeforeEachProgressLine) {
  TempDir tmp;
  auto started = std::chrono::steady_clock::now();
  // The home points at an empty temporary directory, so the result does not depend on instances
  // installed on the machine.
  ToolRun run = run_plctl({"list"}, {{"PLCTL_STANDIN_SLOW_MS", "400"}, {"PELORIN_HOME", tmp.path().string()}});
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.exit_code, 0);
  // Without this check, a run with no progress lines would make the bound below zero, and it would
  // pass without testing the pause.
  ASSERT_FALSE(run.err_lines().empty());
  // The minimum grows with the output: three progress lines at 400 ms each require at least 1200
  // ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400) * run.err_lines().size());
}

TEST(PlctlSwitches, FailStepNamesACommand) {
  // The switch takes a comma-separated list. The envelope must name the entry that matched,
  // "list", and not the first one given.
  ToolRun run = run_plctl({"list"}, {{"PLCTL_STANDIN_FAIL_STEP", "version,list"}});
  EXPECT_EQ(run.json()["ok"], false);
  EXPECT_EQ(run.json()["data"]["step"], "list");
}

}  // namespace
}  // namespace pelorin::test::standin
