/*
 * Turns the text of settings.json into DesktopSettings and back. Reading goes from the file's text
 * through a JSON document to the record readers, and the first error ends it; load_settings turns
 * such an error into the defaults, while parse_settings hands it to the caller. Writing builds the
 * whole text in memory before the file is replaced.
 */
#include "plctl/desktop_settings.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/posix_io.h"

namespace pelorin {

namespace {

// The readers fetch fields by their position in these name lists, so a change of order here needs
// the same change of index there.
const RecordForm kSettingsForm{"desktop settings", {"env", "pass_system_proxy"}, 0, 2};
const RecordForm kEnvVarForm{"environment variable", {"name", "value"}, 2, 2};

}  // namespace

Result<EnvVar> read_env_var(const JsonNode& node) {
  auto fields = read_record(node, kEnvVarForm);
  if (!fields) return fail(fields.error());
  EnvVar var;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& field = (*fields)[i];
    if (!field) return fail(missing_field(kEnvVarForm.fields[i]));
    auto text = read_string(*field);
    if (!text) return fail(text.error());
    (i == 0 ? var.name : var.value) = std::move(*text);
  }
  return var;
}

Result<DesktopSettings> read_settings(const JsonNode& node) {
  auto fields = read_record(node, kSettingsForm);
  if (!fields) return fail(fields.error());
  DesktopSettings settings;
  // A missing `env` leaves the list empty; one bad entry fails the whole record.
  if (const auto& env = (*fields)[0]) {
    auto list = read_list<EnvVar>(*env, read_env_var);
    if (!list) return fail(list.error());
    settings.env = std::move(*list);
  }
  // An explicit null counts as unset, like a missing field, and so means pass.
  if (const auto& pass = (*fields)[1]; pass && !pass->json().is_null()) {
    auto flag = read_bool(*pass);
    if (!flag) return fail(flag.error());
    settings.pass_system_proxy = *flag;
  }
  return settings;
}

Result<DesktopSettings> parse_settings(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return fail(doc.error());
  return read_settings(doc->root());
}

std::string settings_text(const DesktopSettings& settings) {
  // The ordered type keeps keys as inserted. `env` refers to a member inside `doc`, and adding
  // another key may move the members, so the array is filled before the flag is added.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  auto& env = doc["env"] = nlohmann::ordered_json::array();
  for (const auto& var : settings.env) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = var.name;
    entry["value"] = var.value;
    env.push_back(std::move(entry));
  }
  if (settings.pass_system_proxy) doc["pass_system_proxy"] = *settings.pass_system_proxy;
  // With the default handler, dump() would throw on a value that is not valid UTF-8; here the bad
  // bytes become replacement characters.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::filesystem::path> settings_path(Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

DesktopSettings load_settings(Shell& shell) {
  const auto path = settings_path(shell);
  if (!path) return {};
  const auto text = read_regular_file(*path, kMaxSettingsBytes);
  if (!text) return {};
  auto settings = parse_settings(*text);
  if (!settings) return {};
  return std::move(*settings);
}

Status_ write_settings(Shell& shell, const DesktopSettings& settings) {
  const auto path = settings_path(shell);
  if (!path) return fail("no app config directory");
  std::error_code ec;
  // An existing directory is no error, so only a real failure sets `ec`.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  // Private when new: its variables can hold tokens.
  return replace_file(*path, settings_text(settings), 0600);
}

// Loading first carries the user's variables through the write, which replaces the whole file.
Status_ set_pass_system_proxy(Shell& shell, bool pass) {
  DesktopSettings settings = load_settings(shell);
  settings.pass_system_proxy = pass;
  return write_settings(shell, settings);
}

}  // namespace pelorin
