#pragma once
// What the panel's `save_settings` command does, one save of the settings
// view: changes to the server's configuration (through the control tool),
// the launcher's environment variables and proxy switch, and an optional
// restart of a running server.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/json_record.h"
#include "plctl/desktop_settings.h"

namespace pelorin {

struct ConfigChange {
  std::string key;       // a dotted configuration key
  nlohmann::json value;  // any JSON value; see config_value_text
};

// An object with "key" (text) and "value", or an array of exactly those two.
Result<ConfigChange> read_config_change(const JsonNode& node);
// The same for a value taken out of its document (a key repeated there can
// no longer be seen).
Result<ConfigChange> read_config_change(const nlohmann::json& value);

struct SaveSettingsResult {
  std::vector<std::string> warnings;  // in the order of the changes
  bool restarted = false;
};

nlohmann::ordered_json save_settings_result_json(const SaveSettingsResult& result);

// The text handed to the control tool for a configuration value: true or
// false, text as it is, a number as a plain decimal (integral values with
// ".0"). Errors: "only text, true/false and numbers can be set here",
// "invalid number".
Result<std::string> config_value_text(const nlohmann::json& value);

// What a save will do once its arguments have been checked.
struct CheckedSave {
  std::vector<std::pair<std::string, std::string>> changes;  // key, value text
  std::vector<EnvVar> env;                                   // names trimmed, entries with empty names left out
};

// Checks keys, environment names and values, in that order, without touching
// anything; the first problem is the error.
Result<CheckedSave> check_save(const std::vector<ConfigChange>& changes, const std::vector<EnvVar>& env);

// The whole save. Takes the single-operation guard as "configure" (and
// "restart" while it restarts the server); sends the `configure` usage event
// and a fresh `status` once the guard has been taken, whatever the outcome.
Result<SaveSettingsResult> save_settings(App& app, const std::vector<ConfigChange>& changes,
                                         const std::vector<EnvVar>& env, std::optional<bool> pass_system_proxy,
                                         bool restart);

}  // namespace pelorin
