/*
 * Adapts the panel's commands to the functions that do the work. Each handler reads its arguments
 * one by one, returns the first argument error before anything has run, then calls its body and
 * turns the result into JSON text. The handlers keep no state of their own; what they need comes
 * from the App, its shell or the called module.
 */
#include "app/panel_commands.h"

#include <nlohmann/json.hpp>

#include "app/get_settings.h"
#include "app/instances.h"
#include "app/links.h"
#include "app/log_tail.h"
#include "app/save_settings.h"
#include "app/updates.h"
#include "common/json_text.h"

namespace pelorin {

namespace {

// For bodies that already answer with JSON; bodies that only succeed or fail go through null_or
// instead.
Result<std::string> json_or(const Result<nlohmann::json>& done) {
  if (!done) return fail(done.error());
  return compact_json(*done);
}

}  // namespace

Result<std::string> upgrade_command(App& app, const CommandArgs&) { return null_or(upgrade(app)); }

// The arguments are read in the order from, driver, source, so when several are bad the error
// names the first of them.
Result<std::string> migrate_command(App& app, const CommandArgs& args) {
  auto from = args.required_text("from");
  if (!from) return fail(from.error());
  auto driver = args.optional_text("driver");
  if (!driver) return fail(driver.error());
  auto source = args.optional_text("source");
  if (!source) return fail(source.error());
  return null_or(migrate(app, *from, *driver, *source));
}

// Without "lines" the default of 200 applies, and 0 gives an empty JSON string. A missing log is
// no error either: log_tail answers it with empty text.
Result<std::string> log_tail_command(App&, const CommandArgs& args) {
  auto lines = args.optional_uint("lines", kLogTailDefaultLines);
  if (!lines) return fail(lines.error());
  return compact_json(nlohmann::json(log_tail(*lines)));
}

// The address is not checked here; open_link refuses one outside the allowed origins.
Result<std::string> open_link_command(App& app, const CommandArgs& args) {
  auto url = args.required_text("url");
  if (!url) return fail(url.error());
  return null_or(open_link(app.shell, *url));
}

Result<std::string> open_cloud_command(App& app, const CommandArgs& args) {
  auto source = args.optional_text("source");
  if (!source) return fail(source.error());
  return null_or(open_cloud(app.shell, *source));
}

// An unknown kind is no error: open_folder then opens the instance directory itself.
Result<std::string> open_folder_command(App& app, const CommandArgs& args) {
  auto kind = args.required_text("kind");
  if (!kind) return fail(kind.error());
  return null_or(open_folder(app.shell, *kind));
}

Result<std::string> open_in_browser_command(App& app, const CommandArgs& args) {
  auto source = args.optional_text("source");
  if (!source) return fail(source.error());
  return null_or(open_in_browser(app.shell, *source));
}

Result<std::string> open_config_file_command(App& app, const CommandArgs&) {
  return null_or(open_config_file(app.shell));
}

Result<std::string> get_settings_command(App& app, const CommandArgs&) {
  return compact_json(settings_view_json(get_settings(app.shell)));
}

Result<std::string> check_update_command(App& app, const CommandArgs&) {
  auto check = check_update(app.shell);
  if (!check) return fail(check.error());
  return compact_json(update_check_json(*check));
}

// Both lists are read in full before save_settings starts, so one malformed entry rejects the
// whole request with nothing written. passSystemProxy may be absent, which leaves the stored
// choice as it is; restart must be given.
Result<std::string> save_settings_command(App& app, const CommandArgs& args) {
  auto changes =
      args.required_list<ConfigChange>("changes", [](const JsonNode& node) { return read_config_change(node); });
  if (!changes) return fail(changes.error());
  auto env = args.required_list<EnvVar>("env", [](const JsonNode& node) { return read_env_var(node); });
  if (!env) return fail(env.error());
  auto pass = args.optional_bool("passSystemProxy");
  if (!pass) return fail(pass.error());
  auto restart = args.required_bool("restart");
  if (!restart) return fail(restart.error());
  auto saved = save_settings(app, *changes, *env, *pass, *restart);
  if (!saved) return fail(saved.error());
  return compact_json(save_settings_result_json(*saved));
}

Result<std::string> list_instances_command(App& app, const CommandArgs&) { return json_or(list_instances(app.shell)); }

Result<std::string> migrate_plan_command(App& app, const CommandArgs& args) {
  auto from = args.required_text("from");
  if (!from) return fail(from.error());
  return json_or(migrate_plan(app.shell, *from));
}

// A bare decimal number is already valid JSON text, so no JSON value is built.
Result<std::string> download_bytes_command(App&, const CommandArgs&) { return std::to_string(download_bytes()); }

}  // namespace pelorin
