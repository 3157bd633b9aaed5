/*
 * Saves the settings panel's changes: environment variables and the proxy choice go to the
 * launcher's own settings, configuration keys go through plctl. check_save first validates the
 * whole request and turns the values into text, so a bad entry is refused before anything is
 * written. save_settings then holds the same busy_op guard as the lifecycle operations, applies
 * the changes and restarts a running server on request. Once the guard is held, success and
 * failure leave by the same path, which reports, releases the guard and sends a fresh status.
 */
#include "app/save_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <string_view>

#include "app/get_settings.h"
#include "app/status.h"
#include "common/json_text.h"
#include "common/text.h"
#include "instance/deployment.h"
#include "instance/health.h"
#include "instance/home.h"
#include "plctl/runner.h"
#include "telemetry/telemetry.h"

namespace pelorin {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const RecordForm kChangeForm{"configuration change", {"key", "value"}, 2, 2};

// Must be written in upper case: the comparison raises only the letters of the name being checked,
// so "Path" matches "PATH".
constexpr std::array<std::string_view, 9> kReservedNames = {"PATH",       "VIRTUAL_ENV",           "PYTHONHOME",
                                                            "PYTHONPATH", "PELORIN_HOME",          "PELORIN_DATA_ROOT",
                                                            "API__PORT",  "UV_PYTHON_INSTALL_DIR", "UV_CACHE_DIR"};

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Accepts "_A1" but not "1A" or "A-B". The empty check must come first, since name[0] is read
// right after it.
bool valid_env_name(std::string_view name) {
  if (name.empty() || !(ascii_letter(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; });
}

bool reserved_env_name(std::string_view name) {
  return std::any_of(kReservedNames.begin(), kReservedNames.end(), [&](std::string_view reserved) {
    return reserved.size() == name.size() &&
           std::equal(name.begin(), name.end(), reserved.begin(), [](char a, char b) { return ascii_upper(a) == b; });
  });
}

bool settable(std::string_view key) {
  return std::find(kSettableKeys.begin(), kSettableKeys.end(), key) != kSettableKeys.end();
}

// The shortest decimal that reads back as `d`, without an exponent.
std::string plain_decimal(double d) {
  // Fixed notation can run long: the smallest doubles need more than 320 characters, which still
  // fit here.
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

}  // namespace

// The key must be text, but the value is kept as JSON of whatever type; config_value_text judges
// it later, during check_save.
Result<ConfigChange> read_config_change(const JsonNode& node) {
  auto fields = read_record(node, kChangeForm);
  if (!fields) return fail(fields.error());
  const auto& key = (*fields)[0];
  const auto& value = (*fields)[1];
  if (!key) return fail(missing_field("key"));
  if (!value) return fail(missing_field("value"));
  auto key_text = read_string(*key);
  if (!key_text) return fail(key_text.error());
  return ConfigChange{std::move(*key_text), value->json()};
}

// Goes through text so that both overloads apply the same record rules and give the same errors.
Result<ConfigChange> read_config_change(const json& value) {
  auto doc = JsonDocument::parse(compact_json(value));
  if (!doc) return fail(doc.error());
  return read_config_change(doc->root());
}

// The ordered type keeps "warnings" before "restarted"; plain json would sort the keys.
ordered_json save_settings_result_json(const SaveSettingsResult& result) {
  ordered_json out = ordered_json::object();
  out["warnings"] = result.warnings;
  out["restarted"] = result.restarted;
  return out;
}

Result<std::string> config_value_text(const json& value) {
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // An argument cannot carry a NUL byte; refusing here keeps a save from
    // failing halfway through its changes.
    if (text.find('\0') != std::string::npos) return fail("text with a NUL character cannot be set here");
    return text;
  }
  // Integers take this path too: 30 and 30.0 both become "30.0", while 0.25 goes to plain_decimal
  // and stays "0.25".
  if (value.is_number()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return fail("invalid number");
    if (d == std::trunc(d)) return fmt::format("{:.1f}", d);
    return plain_decimal(d);
  }
  return fail("only text, true/false and numbers can be set here");
}

// Writes nothing. Keys are checked first, then variable names, then values, and the first failure
// is the one reported.
Result<CheckedSave> check_save(const std::vector<ConfigChange>& changes, const std::vector<EnvVar>& env) {
  for (const auto& change : changes)
    if (!settable(change.key)) return fail(fmt::format("{} cannot be changed here", change.key));

  CheckedSave checked;
  for (const auto& var : env) {
    // Names are trimmed before the checks, so " FOO " is stored as "FOO" and a row with a blank
    // name is dropped without an error. Values are kept as given.
    const std::string_view name = trim_white_space(var.name);
    if (name.empty()) continue;
    if (!valid_env_name(name)) return fail(fmt::format("invalid environment variable name: {}", name));
    if (reserved_env_name(name))
      return fail(fmt::format("{} is managed by Pelorin Desktop and cannot be overridden", name));
    checked.env.push_back(EnvVar{std::string(name), var.value});
  }

  for (const auto& change : changes) {
    auto text = config_value_text(change.value);
    if (!text) return fail(text.error());
    checked.changes.emplace_back(change.key, std::move(*text));
  }
  return checked;
}

Result<SaveSettingsResult> save_settings(App& app, const std::vector<ConfigChange>& changes,
                                         const std::vector<EnvVar>& env, std::optional<bool> pass_system_proxy,
                                         bool restart) {
  Shell& shell = app.shell;
  auto checked = check_save(changes, env);
  if (!checked) return fail(checked.error());
  const auto instance_dir = desktop_instance_dir();
  if (!read_deployment(instance_dir)) return fail("Pelorin is not installed");

  // Claims the guard, or returns the name of the operation that holds it. The returns above come
  // before the claim and so have nothing to release.
  std::optional<std::string> running = app.state.busy_op.with([](std::optional<std::string>& busy) {
    if (busy) return busy;
    busy = "configure";
    return std::optional<std::string>();
  });
  if (running) return fail(fmt::format("busy: {}", *running));

  // A lambda, so that its early returns still reach the telemetry, the release of the guard and
  // the status below.
  auto main_part = [&]() -> Result<SaveSettingsResult> {
    // Loaded and written back whole, with only env replaced, so the other settings survive. The
    // checked list replaces the old one: a variable missing from the request is removed.
    DesktopSettings settings = load_settings(shell);
    settings.env = checked->env;
    if (auto written = write_settings(shell, settings); !written) return fail(written.error());
    if (pass_system_proxy)
      if (auto written = set_pass_system_proxy(shell, *pass_system_proxy); !written) return fail(written.error());

    SaveSettingsResult result;
    const std::string dir_text = path_text(instance_dir);
    // Applied one at a time in the given order. The first failure ends the save and skips the
    // restart, but the settings written above and the keys already set stay changed.
    for (const auto& [key, text] : checked->changes) {
      auto data = run_plctl(shell, "configure", {"sysconfig", "set", key, text, "--dir", dir_text, "--yes"});
      if (!data) return fail(data.error());
      // Warnings are optional: a reply without a list of them still counts as success.
      if (!data->is_object()) continue;
      const auto warnings = data->find("warnings");
      if (warnings == data->end() || !warnings->is_array()) continue;
      for (const auto& warning : *warnings)
        if (warning.is_string()) result.warnings.push_back(warning.get<std::string>());
    }

    if (restart) {
      // Read again after the changes, so the health check uses the port recorded now. A server
      // that does not answer is not started, and restarted stays false.
      const auto record = read_deployment(instance_dir);
      if (record && health_check(record->port)) {
        // Renames the held guard without releasing it, since the kind "restart" has the phase
        // "restarting" where "configure" has "configuring".
        app.state.busy_op.set("restart");
        auto data = run_plctl(shell, "restart", plctl_args("restart"));
        if (!data) return fail(data.error());
        // The start deadline counts from the end of the restart command, as it does in run_op.
        app.state.start_requested_at.set(std::chrono::steady_clock::now());
        result.restarted = true;
      }
    }
    return result;
  };
  Result<SaveSettingsResult> outcome = fail("settings save failed");
  try {
    outcome = main_part();
  } catch (const std::exception& e) {
    // Whatever happens, the guard is released and the panel told below.
    outcome = fail(e.what());
  }

  // The features carry the names of the changed keys and the number of variables, not their
  // values.
  json changed_keys = json::array();
  for (const auto& change : changes) changed_keys.push_back(change.key);
  TelemetryEvent event{.operation = "configure", .outcome = outcome ? "ok" : "error"};
  if (!outcome) event.error = outcome.error();
  event.insert_feature("source", "settings");
  event.features["changed_keys"] = std::move(changed_keys);
  event.features["env_count"] = checked->env.size();
  track_event(shell, event);

  // Released before the snapshot, so the status sent next is taken with this save no longer
  // holding the guard.
  app.state.busy_op.set(std::nullopt);
  (void)emit_status(shell, status_snapshot(app));
  return outcome;
}

}  // namespace pelorin
