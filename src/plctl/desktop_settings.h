#pragma once
// settings.json: the launcher's own settings (extra environment variables for
// the control tool, and whether the detected system proxy is handed to it),
// in the per-application data directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

struct EnvVar {
  std::string name;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};

struct DesktopSettings {
  std::vector<EnvVar> env;                // in the order the variables reach the tool
  std::optional<bool> pass_system_proxy;  // unset means pass
  bool operator==(const DesktopSettings&) const = default;
};

// The most settings.json may hold: far above any real list of variables. A
// larger file cannot be read, and so counts as the defaults.
inline constexpr std::uint64_t kMaxSettingsBytes = 1u << 20;

// Whether the system proxy is handed to the control tool (unset counts as yes).
inline bool passes_system_proxy(const DesktopSettings& s) { return s.pass_system_proxy.value_or(true); }

// An `EnvVar` as an object with `name` and `value` strings, or an array of
// exactly two strings.
Result<EnvVar> read_env_var(const JsonNode& node);
// The whole settings record, object or array form.
Result<DesktopSettings> read_settings(const JsonNode& node);
// The settings file's text, or an error when it does not read as settings.
Result<DesktopSettings> parse_settings(std::string_view text);
// The written form: two-space indent, `env` then `pass_system_proxy` (left
// out when unset), no final line break.
std::string settings_text(const DesktopSettings& settings);

// <app data dir>/settings.json, or none when the directory is unknown.
std::optional<std::filesystem::path> settings_path(Shell& shell);
// Never fails: whatever cannot be read gives the defaults.
DesktopSettings load_settings(Shell& shell);
// Errors: "no app config directory", or the system's text.
Status_ write_settings(Shell& shell, const DesktopSettings& settings);
// Loads the settings (defaults when unreadable), sets the flag, writes them.
Status_ set_pass_system_proxy(Shell& shell, bool pass);

}  // namespace pelorin
