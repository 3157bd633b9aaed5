// The panel's settings, link, folder, log, update and migration commands
// through the headless launcher, with the stand-in control tool, server and
// telemetry collector.
#include <gtest/gtest.h>

#include "support/blackbox.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using PanelCommands = BlackBoxTest;

// Each call in the table breaks one argument and has to be refused with the exact text. The checks
// after the loop then show that none of the refused calls had an effect.
TEST_F(PanelCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  HeadlessLauncher launcher(env());
  ASSERT_TRUE(wait_ready(launcher));
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // A missing key and a null one give different messages, as the two open_link cases show. The
  // first save_settings case leaves out passSystemProxy as well as restart, yet only restart is
  // called missing, so the former is optional. In these initialisers a braced list of pairs that
  // start with a string becomes an object; the case built with json::parse avoids nesting such
  // lists.
  const Case cases[] = {
      {"open_link", json::object(),
       "invalid args `url` for command `open_link`: command open_link missing required key url"},
      {"open_link",
       {{"url", nullptr}},
       "invalid args `url` for command `open_link`: invalid type: null, expected a string"},
      {"log_tail",
       {{"lines", -1}},
       "invalid args `lines` for command `log_tail`: invalid value: integer `-1`, expected an unsigned integer"},
      {"log_tail",
       {{"lines", "5"}},
       "invalid args `lines` for command `log_tail`: invalid type: string \"5\", expected an unsigned integer"},
      {"migrate",
       {{"from", "/x"}, {"driver", 5}},
       "invalid args `driver` for command `migrate`: invalid type: integer `5`, expected a string"},
      {"migrate_plan",
       {{"from", true}},
       "invalid args `from` for command `migrate_plan`: invalid type: boolean `true`, expected a string"},
      {"save_settings",
       {{"changes", json::array()}, {"env", json::array()}},
       "invalid args `restart` for command `save_settings`: command save_settings missing required key restart"},
      {"save_settings", json::parse(R"({"changes":[{"key":"box.enabled"}],"env":[],"restart":false})"),
       "invalid args `changes` for command `save_settings`: missing field `value`"},
      {"save_settings",
       {{"changes", json::array()}, {"env", json::array()}, {"passSystemProxy", "yes"}, {"restart", false}},
       "invalid args `passSystemProxy` for command `save_settings`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Several cases share a command, so a failure message needs the arguments as well to show
    // which one it was.
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(launcher.invoke(c.command, c.args)["error"], c.error);
  }
  // A raw byte payload has no keys to take a kind from.
  launcher.send({{"invoke", "open_folder"}, {"id", 9001}, {"bytes", "AAE="}});
  // The default of 0 lets lines without an id, such as events, pass by without a match.
  auto reply = launcher.wait_for([](const json& j) { return j.value("id", 0) == 9001; });
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"],
            "invalid args `kind` for command `open_folder`: command open_folder expected a value "
            "for key kind but the IPC call used a bytes payload");

  // The refused migrate started nothing, and nothing was opened.
  EXPECT_EQ(ok_reply(launcher, "status")["phase"], "not_installed");
  // The bad driver came with a usable "from", so this shows that all arguments are checked before
  // the tool is run.
  EXPECT_TRUE(runs_of("migrate").empty());
  // Searches everything printed so far. Waiting for a line that must not come would only run into
  // the time limit.
  for (const auto& line : launcher.lines()) EXPECT_FALSE(line.contains("shell") && line["shell"] == "open_path");
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0);
}

// Without an instance, plain queries answer with empty values, while commands that need the server
// or its files are refused with a reason.
TEST_F(PanelCommands, BeforeInstalling) {
  HeadlessLauncher launcher(env());
  ASSERT_TRUE(wait_ready(launcher));
  // No "lines" argument is given, so it is optional, and a missing log reads as empty text and not
  // as an error.
  EXPECT_EQ(ok_reply(launcher, "log_tail"), "");
  EXPECT_EQ(ok_reply(launcher, "download_bytes"), 0);
  EXPECT_EQ(launcher.invoke("open_config_file")["error"], "config.yaml does not exist yet; start Pelorin once first");
  EXPECT_EQ(launcher.invoke("open_in_browser")["error"], "Pelorin is not installed");
  // Refused although there is nothing to change: the missing installation counts before the
  // content of the request.
  EXPECT_EQ(launcher.invoke("save_settings",
                            {{"changes", json::array()}, {"env", json::array()}, {"restart", true}})["error"],
            "Pelorin is not installed");
  // The argument is a proper string and passes the type check; the refusal comes from the link
  // itself.
  EXPECT_EQ(launcher.invoke("open_link", {{"url", "https://evil.example/"}})["error"], "link not allowed");

  // The settings view is served even now. The instance directory is already known, while the port
  // stays null until there is an installation.
  const json view = ok_reply(launcher, "get_settings");
  EXPECT_EQ(view["config_exists"], false);
  EXPECT_TRUE(view["port"].is_null());
  EXPECT_EQ(view["instance_dir"], desktop.string());

  // Folders are handed over whether they exist or not; the kind only picks one.
  EXPECT_TRUE(ok_reply(launcher, "open_folder", {{"kind", "logs"}}).is_null());
  // An unknown kind is not joined to the path. It falls back to the instance directory, the second
  // entry expected below.
  EXPECT_TRUE(ok_reply(launcher, "open_folder", {{"kind", "../../etc"}}).is_null());
  std::vector<std::string> opened;
  for (const auto& line : launcher.lines())
    if (line.value("shell", "") == "open_path") opened.push_back(line["path"]);
  // The whole list has to match, in order, so an open_path line caused by one of the refused calls
  // above would fail here too.
  EXPECT_EQ(opened, (std::vector<std::string>{(desktop / "logs").string(), desktop.string()}));
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0);
}

// The usage-data switch-off holds for the run when its file cannot be
// written: here the data folder lies below a regular file, which fails for
// root too.
TEST_F(PanelCommands, UsageDataStaysOffWhenTheChoiceCannotBeStored) {
  // Has to be in place before the launcher starts, or start-up could create the folder first.
  write_file(tmp / "data", "a regular file where the data folder's parent goes");
  HeadlessLauncher launcher(env());
  ASSERT_TRUE(wait_ready(launcher));
  // Builds a predicate for one source tag. The tag is captured by value because the inner lambda
  // outlives the call that made it.
  const auto from = [](const std::string& source) {
    return [source](const json& r) { return r["features"].value("source", "") == source; };
  };
  // Without one event that does arrive, the silence later on would prove nothing.
  ASSERT_TRUE(collector.wait_for(from("startup"))) << "events reach the collector before the switch-off";

  // The command succeeds although the choice cannot be stored, and the next query already gives
  // the new value.
  EXPECT_TRUE(ok_reply(launcher, "set_telemetry", {{"enabled", false}}).is_null());
  EXPECT_EQ(ok_reply(launcher, "get_telemetry"), false);
  // The source serves as a tag here: "while-off" and "back-on" tell the two otherwise equal clicks
  // apart at the collector.
  EXPECT_TRUE(ok_reply(launcher, "open_cloud", {{"source", "while-off"}}).is_null());

  // Switched on again, the next event arrives; the one sent while off never does.
  EXPECT_TRUE(ok_reply(launcher, "set_telemetry", {{"enabled", true}}).is_null());
  EXPECT_EQ(ok_reply(launcher, "get_telemetry"), true);
  EXPECT_TRUE(ok_reply(launcher, "open_cloud", {{"source", "back-on"}}).is_null());
  ASSERT_TRUE(collector.wait_for(from("back-on")));
  // The later event has arrived by now, so an earlier one would normally be here as well. The
  // extra 500 ms leave room for one that was overtaken.
  EXPECT_FALSE(collector.wait_for(from("while-off"), 500ms));
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0);
}

TEST_F(PanelCommands, SettingsLogsAndUpdatesOfAnInstalledServer) {
  // Comes before the launcher, whose start-up then finds an installed instance; the test waits for
  // "running" without asking for a start.
  preinstall();
  HeadlessLauncher launcher(env());
  ASSERT_TRUE(wait_ready(launcher));
  wait_phase(launcher, "running");

  json view = ok_reply(launcher, "get_settings");
  EXPECT_EQ(view["config_exists"], true);
  EXPECT_EQ(view["version"], "1.4.2");
  EXPECT_TRUE(view["port"].is_number());

  // One change the tool warns about, a user variable, and a restart.
  const json saved = ok_reply(launcher, "save_settings", json::parse(R"({
      "changes": [{"key": "box.backend", "value": "docker"}, ["plugin.tool_call_timeout_seconds", 90]],
      "env": [{"name": " MY_VAR ", "value": "1"}],
      "passSystemProxy": false,
      "restart": true})"));
  // Only the change of box.backend brings a warning, and it does not hold back the other change or
  // the restart.
  EXPECT_EQ(saved, json::parse(R"({"warnings":["box.backend docker needs Docker to be installed and running"],)"
                               R"("restarted":true})"));
  // One run for each change, in the order given; the variable and the proxy switch add none. The
  // ASSERT protects the index on the next line.
  ASSERT_EQ(runs_of("sysconfig").size(), 2u);
  EXPECT_EQ(runs_of("sysconfig")[1],
            (std::vector<std::string>{"sysconfig", "set", "plugin.tool_call_timeout_seconds", "90.0", "--dir",
                                      desktop.string(), "--yes", "--output", "json"}));
  // Two changes and a variable still cost a single restart.
  EXPECT_EQ(runs_of("restart").size(), 1u);
  view = ok_reply(launcher, "get_settings");
  EXPECT_EQ(view["values"]["box.backend"], "docker");
  // The tool was handed "90.0". Json compares numbers by value, so 90 matches whether it comes
  // back as an integer or a floating-point number.
  EXPECT_EQ(view["values"]["plugin.tool_call_timeout_seconds"], 90);
  // The blanks around " MY_VAR " are gone: names are trimmed before they are stored.
  EXPECT_EQ(view["env"], json::parse(R"([{"name":"MY_VAR","value":"1"}])"));
  EXPECT_EQ(view["pass_system_proxy"], false);
  auto configured = collector.wait_for([](const json& r) { return r.value("operation", "") == "configure"; });
  ASSERT_TRUE(configured);
  // Arrays compare in order, so the keys have to come in the order of the request. The variable
  // shows up as a count of 1.
  EXPECT_EQ((*configured)["features"]["changed_keys"],
            json::parse(R"(["box.backend","plugin.tool_call_timeout_seconds"])"));
  EXPECT_EQ((*configured)["features"]["env_count"], 1);
  wait_phase(launcher, "running");

  EXPECT_EQ(ok_reply(launcher, "check_update"),
            json::parse(R"({"current":"1.4.2","latest":"1.5.0","available":true})"));
  // The counterpart of the 0 expected before an install.
  EXPECT_GT(ok_reply(launcher, "download_bytes").get<std::uint64_t>(), 0u);
  EXPECT_FALSE(ok_reply(launcher, "log_tail", {{"lines", 5}}).get<std::string>().empty());
  EXPECT_TRUE(ok_reply(launcher, "open_config_file").is_null());
  // The source given here has to come back in the telemetry record checked below.
  EXPECT_TRUE(ok_reply(launcher, "open_in_browser", {{"source", "tray"}}).is_null());
  auto browser = collector.wait_for([](const json& r) { return r.value("operation", "") == "open_browser"; });
  ASSERT_TRUE(browser);
  EXPECT_EQ((*browser)["features"]["source"], "tray");

  // The null reply means only that the stop was accepted, so the phase is waited for before the
  // launcher is closed.
  ASSERT_TRUE(ok_reply(launcher, "stop").is_null());
  wait_phase(launcher, "stopped");
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0);
}

TEST_F(PanelCommands, ListingPlanAndMigration) {
  // Another installation, listed next to entries the panel must not see.
  write_file(tmp / "old" / "deployment.yaml", "port: 5390\nendpoint: http://127.0.0.1:5390\ncore_version: 1.3.0\n");
  write_file(tmp / "old" / ".plctl-managed", "");
  // Three entries, of which only the first may reach the panel. "gone" is not installed, and
  // "desktop" is the panel's own instance, written with a trailing slash so that a plain
  // comparison of path texts would miss it.
  const json listing = json::array({
      {{"name", "old"}, {"dir", (tmp / "old").string()}, {"status", "stopped"}, {"migrated_to", nullptr}},
      {{"name", "gone"}, {"dir", (tmp / "gone").string()}, {"status", "not_installed"}},
      {{"name", "desktop"}, {"dir", desktop.string() + "/"}, {"status", "running"}},
  });
  write_file(tmp / "list.json", listing.dump());
  preinstall();
  HeadlessLauncher launcher(env({{"PLCTL_STANDIN_LIST_FILE", (tmp / "list.json").string()}}));
  ASSERT_TRUE(wait_ready(launcher));
  wait_phase(launcher, "running");

  // The entry that is left has to come through unchanged, including its null migrated_to.
  EXPECT_EQ(ok_reply(launcher, "list_instances"), json::array({listing[0]}));
  const json plan = ok_reply(launcher, "migrate_plan", {{"from", (tmp / "old").string()}});
  EXPECT_FALSE(plan.is_null()) << plan;
  // The plan is a dry run: it carries --dry-run and no --yes, while the real migration below has
  // --yes and --verbose.
  EXPECT_EQ(runs_of("migrate").at(0), (std::vector<std::string>{"migrate", "--from", (tmp / "old").string(), "--to",
                                                                desktop.string(), "--dry-run", "--output", "json"}));

  ASSERT_TRUE(ok_reply(launcher, "migrate",
                       {{"from", (tmp / "old").string()}, {"driver", "docker-compose"}, {"source", "settings"}})
                  .is_null());
  // The migration holds the operation guard by the time its reply arrives, so another operation is
  // refused and names the one that is running.
  EXPECT_EQ(launcher.invoke("upgrade")["error"], "busy: migrate");
  // The predicate checks the op because other operations send the same event. The limit is raised
  // to 180 s for the migration.
  auto done = launcher.wait_for(
      [](const json& j) { return is_event(j, "op-finished") && j["payload"].value("op", "") == "migrate"; }, 180s);
  ASSERT_TRUE(done) << launcher.stderr_text();
  EXPECT_EQ((*done)["payload"]["ok"], true) << (*done)["payload"];
  auto record = collector.wait_for([](const json& r) { return r.value("operation", "") == "migrate"; });
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["features"]["source"], "settings");
  // The request said "docker-compose", but the record holds "docker": the driver is reported in a
  // shortened form.
  EXPECT_EQ((*record)["features"]["migrate_from_driver"], "docker");

  // Run 0 was the plan, so this is the real migration. The driver from the request does not appear
  // among its arguments.
  EXPECT_EQ(runs_of("migrate").at(1),
            (std::vector<std::string>{"migrate", "--from", (tmp / "old").string(), "--to", desktop.string(), "--yes",
                                      "--verbose", "--output", "json"}));
  wait_phase(launcher, "running");
  ASSERT_TRUE(ok_reply(launcher, "stop").is_null());
  wait_phase(launcher, "stopped");
  launcher.close_input();
  EXPECT_EQ(launcher.wait_exit(), 0);
}

}  // namespace
}  // namespace pelorin::test
