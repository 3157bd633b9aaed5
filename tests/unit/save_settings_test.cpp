/*
 * Checks what a settings save does from end to end: bad input is refused before anything changes,
 * the settings file is written, the command-line tool runs once per changed key, and a running
 * server is restarted on request. Table tests cover the value and record conversions alone. The
 * other tests share a fixture that fakes an installation on disk and scripts the tool's replies by
 * call number, then compare the file, tool arguments, shell events, busy guard and telemetry. To
 * inspect the guard mid-save, a test holds one tool run, saves on another thread, waits for that
 * run, then releases it.
 */
#include "app/save_settings.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/json_record.h"
#include "support/ports.h"
#include "support/tool_test.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using namespace std::chrono_literals;

TEST(ConfigValueText, TurnsJsonIntoToolText) {
  struct Case {
    json value;
    Result<std::string> text;
  };
  const std::string refused = "only text, true/false and numbers can be set here";
  // Numbers come out in plain decimal notation with a fraction part, so 180 becomes 180.0 and 1e-7
  // is written out without an exponent. 9007199254740993 is 2^53 + 1, halfway between two doubles,
  // and rounds to the even one, ...992. Text passes unchanged, blanks included. The NUL case gives
  // its length of 3 because a plain literal would end at the NUL.
  const Case cases[] = {
      {true, "true"},
      {false, "false"},
      {" x ", " x "},
      {"", ""},
      {180, "180.0"},
      {-3, "-3.0"},
      {0, "0.0"},
      {json::parse("1e21"), "1000000000000000000000.0"},
      {json::parse("9007199254740993"), "9007199254740992.0"},  // beyond 2^53: as a double
      {0.5, "0.5"},
      {12.75, "12.75"},
      {json::parse("1e-7"), "0.0000001"},
      {json::parse("-2.5e-3"), "-0.0025"},
      {nullptr, fail(refused)},
      {json::array({1}), fail(refused)},
      {json::object(), fail(refused)},
      {std::numeric_limits<double>::infinity(), fail("invalid number")},
      {std::string("a\0b", 3), fail("text with a NUL character cannot be set here")},
  };
  for (const auto& c : cases) {
    // JSON has no infinity, so dump() prints that case as null, just like the nullptr case. The
    // expected error tells the two apart in a failure report.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(config_value_text(c.value), c.text);
  }
}

TEST(ConfigChangeRecord, ObjectOrPair) {
  struct Case {
    std::string text;
    std::optional<std::string> key;  // none: refused
    json value;
  };
  // Member order is free and extra members are ignored, but a repeated key is refused. A missing
  // value is refused while an explicit null is accepted here; the save itself turns null down
  // later. The array form needs exactly two elements.
  const Case cases[] = {
      {R"({"value":1,"key":"box.enabled","note":"x"})", "box.enabled", 1},
      {R"(["proxy.http","http://p:1"])", "proxy.http", "http://p:1"},
      {R"({"key":"box.backend","value":null})", "box.backend", nullptr},
      {R"({"key":"a","key":"b","value":1})", std::nullopt, nullptr},
      {R"({"key":"a"})", std::nullopt, nullptr},
      {R"({"key":1,"value":1})", std::nullopt, nullptr},
      {R"(["a"])", std::nullopt, nullptr},
      {R"(["a",1,2])", std::nullopt, nullptr},
      {R"("a")", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = JsonDocument::parse(c.text);
    // Each text must parse, even the one with the repeated key, so the refusals below come from
    // read_config_change and not from the parser.
    ASSERT_TRUE(doc);
    auto change = read_config_change(doc->root());
    // Stops the test on a mismatch. Past this line and the continue, change and c.key both hold a
    // value, so *c.key can be read.
    ASSERT_EQ(change.has_value(), c.key.has_value()) << (change ? "" : change.error());
    if (!change) continue;
    EXPECT_EQ(change->key, *c.key);
    EXPECT_EQ(change->value, c.value);
  }
}

TEST(SaveSettingsResultJson, WarningsThenRestarted) {
  // Compares the text and not the parsed JSON, because the member order counts too: a sorted
  // object would put "restarted" first.
  EXPECT_EQ(save_settings_result_json({{"a", "b"}, true}).dump(), R"({"warnings":["a","b"],"restarted":true})");
  EXPECT_EQ(save_settings_result_json({}).dump(), R"({"warnings":[],"restarted":false})");
}

// A server whose /healthz answers 200 for the first `healthy_answers` probes
// and 503 afterwards.
class HealthServer {
 public:
  explicit HealthServer(int healthy_answers) : left_(healthy_answers) {
    // The post-decrement counts down by one per probe: starting from 1, the first probe sees 1 and
    // gets 200, the second sees 0 and gets 503, and later ones stay below zero. The route is set
    // before the server starts to listen.
    server_.Get("/healthz",
                [this](const httplib::Request&, httplib::Response& res) { res.status = left_-- > 0 ? 200 : 503; });
    // Binding apart from listening makes the port known here, before the blocking listen call
    // moves to its own thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HealthServer() {
    // stop() makes listen_after_bind return. The join must follow, since destroying a thread that
    // is still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  // Atomic because httplib runs handlers on its own worker threads.
  std::atomic<int> left_;
  int port_ = 0;
};

class SaveSettings : public ToolTest {
 protected:
  fs::path settings_file() const { return dir / "data" / "settings.json"; }
  fs::path telemetry_file() const { return dir / "data" / "telemetry.json"; }
  // Writes the files that make the desktop directory count as an installation. The port decides
  // what the save finds: a HealthServer's port looks like a running server, a free port like a
  // stopped one.
  void installed(std::uint16_t port) {
    write_file(desktop() / ".plctl-managed", "");
    write_file(desktop() / "deployment.yaml", "port: " + std::to_string(port) + "\nendpoint: http://127.0.0.1:" +
                                                  std::to_string(port) + "\ncore_version: 1.0.0\n");
  }
  // The full command line expected for one change. The value is a single argument of its own, so
  // blanks inside it need no quoting.
  std::vector<std::string> sysconfig_args(const std::string& key, const std::string& text) const {
    return {"sysconfig", "set", key, text, "--dir", desktop().string(), "--yes", "--output", "json"};
  }
  std::vector<json> status_events() {
    std::vector<json> out;
    for (const auto& e : shell.events())
      if (e.name == "status") out.push_back(json::parse(e.payload));
    return out;
  }
};

TEST_F(SaveSettings, RefusalsBeforeAnythingIsTouched) {
  installed(free_port());
  // Stored in compact form on purpose: a save writes indented JSON, so even a rewrite with the
  // same content would show in the comparison at the end.
  const std::string stored = R"({"env":[{"name":"KEEP","value":"1"}],"pass_system_proxy":true})";
  write_file(settings_file(), stored);
  // Valid changes that stand before or beside a bad entry in the cases. If they were applied as
  // they were checked, the tool would have been called.
  const std::vector<ConfigChange> good{{"box.enabled", true}, {"proxy.http", "http://p:1"}};

  struct Case {
    const char* name;
    std::vector<ConfigChange> changes;
    std::vector<EnvVar> env;
    std::string error;
  };
  // The mixed rows fix the order of the checks: keys first, then environment names, then values.
  // For example, data_dir with the name 1ABC reports the key, and a null box.enabled with the name
  // A-B reports the name. Reserved names match in any letter case, and the message shows the
  // trimmed name.
  const Case cases[] = {
      {"unknown key in the last change",
       {good[0], good[1], {"box.Enabled", true}},
       {},
       "box.Enabled cannot be changed here"},
      {"key before environment", {{"data_dir", "x"}}, {{"1ABC", "v"}}, "data_dir cannot be changed here"},
      {"name starting with a digit", good, {{"OK", "1"}, {"1ABC", "v"}}, "invalid environment variable name: 1ABC"},
      {"name with a dash", good, {{"MY-VAR", "v"}}, "invalid environment variable name: MY-VAR"},
      {"name with a non-ASCII letter",
       good,
       {{"\xC3\x84"
         "B",
         "v"}},
       "invalid environment variable name: \xC3\x84"
       "B"},
      {"reserved name in lower case",
       good,
       {{"path", "/bin"}},
       "path is managed by Pelorin Desktop and cannot be overridden"},
      {"reserved name in mixed case, trimmed",
       good,
       {{" Virtual_Env\t", "x"}},
       "Virtual_Env is managed by Pelorin Desktop and cannot be overridden"},
      {"environment before values",
       {{"box.enabled", nullptr}},
       {{"A-B", "v"}},
       "invalid environment variable name: A-B"},
      {"null value", {good[0], {"box.backend", nullptr}}, {}, "only text, true/false and numbers can be set here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save_settings(app, c.changes, c.env, false, true), fail(c.error));
  }

  // A refused save must leave the guard of the running operation in place, because clearing it
  // would let a third operation start beside the first.
  app.state.busy_op.set("install");
  EXPECT_EQ(save_settings(app, good, {}, false, true), fail("busy: install"));
  EXPECT_EQ(app.state.busy_op.get(), "install");
  app.state.busy_op.set(std::nullopt);

  // The marker file is still there, so a missing deployment.yaml alone is enough to count as not
  // installed.
  fs::remove(desktop() / "deployment.yaml");
  EXPECT_EQ(save_settings(app, {}, {{"ONLY_ENV", "1"}}, std::nullopt, false), fail("Pelorin is not installed"));

  EXPECT_EQ(read_file(settings_file()), stored);
  EXPECT_EQ(tool->calls(), 0);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(app.state.busy_op.get(), std::nullopt);
  // No usage event was even prepared: the first one would have stored an id.
  EXPECT_FALSE(fs::exists(telemetry_file()));
}

TEST_F(SaveSettings, AppliesChangesAndGathersWarnings) {
  installed(free_port());
  write_file(settings_file(), R"({"env":[{"name":"OLD","value":"x"}],"pass_system_proxy":false,"other":1})");
  // The replies vary in shape to show which warnings are gathered: the number 7 is skipped, a
  // "warnings" that is no list is ignored, and so is a "data" that is itself a list. That leaves
  // first, second and fourth, and none of the odd shapes fails the save.
  tool->reply(1, R"({"ok":true,"data":{"warnings":["first",7,"second"]}})", 0, "Setting proxy.http\n");
  tool->reply(2, R"({"ok":true,"data":{"warnings":"not a list"}})");
  tool->reply(3, R"({"ok":true,"data":["third"]})");
  tool->reply(4, R"({"ok":true,"data":{"warnings":["fourth"]}})");
  // Holding the second run stops the save with one change done and three to go.
  tool->hold(2);

  const std::vector<ConfigChange> changes{{"proxy.http", " http://p:1 "},
                                          {"plugin.tool_call_timeout_seconds", 180},
                                          {"box.enabled", true},
                                          {"box.backend", "docker"}};
  // The blank name is dropped and " MY_VAR " is trimmed, while values keep their blanks. An empty
  // value and a repeated name both stay, so four entries become three.
  const std::vector<EnvVar> env{{"  ", "dropped"}, {" MY_VAR ", " value kept "}, {"_X1", ""}, {"_X1", "again"}};
  // std::launch::async is needed: a deferred call would not start before get(), and the wait below
  // would run to its deadline.
  auto saving = std::async(std::launch::async, [&] { return save_settings(app, changes, env, std::nullopt, false); });

  // While the tool runs, the guard reads "configure" and a second save is refused.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!tool->waiting(2) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(tool->waiting(2));
  EXPECT_EQ(app.state.busy_op.get(), "configure");
  EXPECT_EQ(save_settings(app, {}, {}, std::nullopt, false), fail("busy: configure"));
  tool->release(2);

  auto saved = saving.get();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->warnings, (std::vector<std::string>{"first", "second", "fourth"}));
  EXPECT_FALSE(saved->restarted);
  ASSERT_EQ(tool->calls(), 4);
  EXPECT_EQ(tool->args(1), sysconfig_args("proxy.http", " http://p:1 "));
  EXPECT_EQ(tool->args(2), sysconfig_args("plugin.tool_call_timeout_seconds", "180.0"));
  EXPECT_EQ(tool->args(3), sysconfig_args("box.enabled", "true"));
  EXPECT_EQ(tool->args(4), sysconfig_args("box.backend", "docker"));

  // The stored switch stays; the environment list is replaced whole.
  EXPECT_EQ(read_file(settings_file()),
            "{\n  \"env\": [\n    {\n      \"name\": \"MY_VAR\",\n      \"value\": \" value kept \"\n    },\n"
            "    {\n      \"name\": \"_X1\",\n      \"value\": \"\"\n    },\n"
            "    {\n      \"name\": \"_X1\",\n      \"value\": \"again\"\n    }\n  ],\n"
            "  \"pass_system_proxy\": false\n}");
  EXPECT_EQ(app.state.busy_op.get(), std::nullopt);

  const auto events = shell.events();
  ASSERT_FALSE(events.empty());
  // Tool output is forwarded line by line, without the newline and tagged with the operation. The
  // closing status event reads "stopped" because nothing listens on the free port.
  EXPECT_EQ(events.front().name, "plctl-log");
  EXPECT_EQ(json::parse(events.front().payload), json::parse(R"({"line":"Setting proxy.http","op":"configure"})"));
  EXPECT_EQ(events.back().name, "status");
  EXPECT_EQ(json::parse(events.back().payload)["phase"], "stopped");

  const auto record = collector.wait_for(operation_is("configure"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["outcome"], "ok");
  EXPECT_EQ((*record)["error"], "");
  EXPECT_EQ((*record)["duration_ms"], 0);
  const json& features = (*record)["features"];
  EXPECT_EQ(features["source"], "settings");
  // Telemetry carries the names of the changed keys, in the order given, and not their values.
  // env_count is 3 because it is taken after the blank name was dropped.
  EXPECT_EQ(features["changed_keys"],
            json::parse(R"(["proxy.http","plugin.tool_call_timeout_seconds","box.enabled","box.backend"])"));
  EXPECT_EQ(features["env_count"], 3);
}

TEST_F(SaveSettings, ProxySwitchIsStoredOnlyWhenGiven) {
  installed(free_port());
  // The order matters: false is stored first, the empty optional must then leave that false in
  // place, and true must replace it.
  for (std::optional<bool> given : {std::optional<bool>(false), std::optional<bool>(), std::optional<bool>(true)}) {
    // Not asserted, because no settings file has been written before the first pass. That pass
    // gives a value, so its expectation does not use this one.
    const auto before = parse_settings(read_file(settings_file()));
    ASSERT_TRUE(save_settings(app, {}, {}, given, false));
    const auto after = parse_settings(read_file(settings_file()));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pass_system_proxy, given ? given : (before ? before->pass_system_proxy : std::nullopt));
  }
  EXPECT_EQ(tool->calls(), 0);
}

TEST_F(SaveSettings, RestartsOnlyARunningServer) {
  {
    HealthServer server(1);  // healthy for the save's own probe only
    installed(server.port());
    tool->reply(1, R"({"ok":true,"data":null})", 0, "Restarting\n");
    tool->hold(1);
    auto saving = std::async(std::launch::async, [&] { return save_settings(app, {}, {}, std::nullopt, true); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!tool->waiting(1) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tool->waiting(1));
    // The guard names the step under way, so it reads "restart" here and not "configure".
    EXPECT_EQ(app.state.busy_op.get(), "restart");
    tool->release(1);

    auto saved = saving.get();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(save_settings_result_json(*saved).dump(), R"({"warnings":[],"restarted":true})");
    EXPECT_EQ(tool->args(1), (std::vector<std::string>{"restart", "--dir", desktop().string(), "--output", "json"}));
    // With no switch given and none stored, pass_system_proxy is left out of the file and not
    // written as false, while the empty env list is still written.
    EXPECT_EQ(read_file(settings_file()), "{\n  \"env\": []\n}");
    EXPECT_TRUE(app.state.start_requested_at.get().has_value());
    // The server no longer answers, so the fresh status shows the restart under way.
    EXPECT_EQ(status_events().back()["phase"], "starting");
  }

  // Stopped server: no restart.
  app.state.start_requested_at.set(std::nullopt);
  installed(free_port());
  auto saved = save_settings(app, {}, {}, std::nullopt, true);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->restarted);
  EXPECT_TRUE(saved->warnings.empty());
  // Still the one restart from the block above; the second save made no tool call.
  EXPECT_EQ(tool->calls(), 1);
  EXPECT_FALSE(app.state.start_requested_at.get().has_value());
}

TEST_F(SaveSettings, FailedRunEndsTheSaveWithoutRollback) {
  // Enough healthy answers to outlast the test, so the restart is missing because of the failed
  // change and not because the server looked stopped.
  HealthServer server(100);
  installed(server.port());
  tool->reply(1, R"({"ok":true,"data":{"warnings":["dropped with the failure"]}})");
  tool->reply(2, R"({"ok":false,"error":{"message":"box.enabled expects true or false"}})", 1);
  const std::vector<ConfigChange> changes{{"proxy.http", "a"}, {"box.enabled", "maybe"}, {"box.backend", "local"}};

  EXPECT_EQ(save_settings(app, changes, {{"V", "1"}}, std::nullopt, true), fail("box.enabled expects true or false"));
  EXPECT_EQ(tool->calls(), 2);  // the third change is not tried, and no restart
  // The settings file is written before the tool runs, and the failure of the second change does
  // not undo it.
  EXPECT_EQ(parse_settings(read_file(settings_file()))->env, (std::vector<EnvVar>{{"V", "1"}}));
  EXPECT_EQ(app.state.busy_op.get(), std::nullopt);
  EXPECT_FALSE(app.state.start_requested_at.get().has_value());
  EXPECT_EQ(status_events().size(), 1u);

  const auto record = collector.wait_for(operation_is("configure"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["outcome"], "error");
  EXPECT_EQ((*record)["error"], "box.enabled expects true or false");
  // Lists what was asked for, so box.backend appears although its run never took place.
  EXPECT_EQ((*record)["features"]["changed_keys"], json::parse(R"(["proxy.http","box.enabled","box.backend"])"));
  EXPECT_EQ((*record)["features"]["env_count"], 1);
}

TEST_F(SaveSettings, FailedRestartAndUnwritableSettings) {
  HealthServer server(100);
  installed(server.port());
  // With no JSON on the output, the error is put together from the exit code and the logged text.
  tool->reply(1, "", 2, "restart went wrong\n");
  EXPECT_EQ(save_settings(app, {}, {}, std::nullopt, true), fail("plctl exited with code 2: restart went wrong"));
  EXPECT_FALSE(app.state.start_requested_at.get().has_value());
  EXPECT_EQ(app.state.busy_op.get(), std::nullopt);

  // The data directory is a file: the settings cannot be written, and no
  // change reaches the tool.
  fs::remove_all(dir / "data");
  write_file(dir / "data", "");
  auto saved = save_settings(app, {{"box.enabled", true}}, {}, std::nullopt, false);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  // The count is still that of the failed restart above, so the box.enabled change never reached
  // the tool.
  EXPECT_EQ(tool->calls(), 1);
  EXPECT_EQ(app.state.busy_op.get(), std::nullopt);
  // Two failed saves, one status event each.
  EXPECT_EQ(status_events().size(), 2u);
}

}  // namespace
}  // namespace pelorin::test
