#pragma once
// What the panel's `get_settings` command answers, the settings view: the
// server's seven settable configuration values read from config.yaml, the
// launcher's own settings, the system proxy detected now, and the installed
// desktop instance's port, address and version.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plctl/desktop_settings.h"
#include "plctl/system_proxy.h"

namespace pelorin {

// The configuration keys the panel shows and can change, in table order.
inline constexpr std::array<std::string_view, 7> kSettableKeys = {"proxy.http",
                                                                  "proxy.https",
                                                                  "api.webhook_prefix",
                                                                  "plugin.github_mirror.enabled",
                                                                  "plugin.tool_call_timeout_seconds",
                                                                  "box.enabled",
                                                                  "box.backend"};

struct SettingsView {
  // One member per settable key, sorted by name; null where there is no value.
  nlohmann::json values = nlohmann::json::object();
  bool config_exists = false;
  std::string config_path;
  std::vector<EnvVar> env;
  bool pass_system_proxy = true;
  SystemProxy system_proxy;
  std::optional<std::uint16_t> port;
  std::optional<std::string> endpoint;
  std::optional<std::string> version;
  std::string instance_dir;
};

// The largest config.yaml read: a real one is a few kilobytes.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The values of the settable keys in a config.yaml text: none when the text
// is not one YAML document (or is longer than the bound), else an object with
// a member (possibly null) for every key.
std::optional<nlohmann::json> config_values(std::string_view yaml_text);

// The settings view as it stands now. Only reads; never fails.
SettingsView get_settings(Shell& shell);

// The compact JSON form, members in field order.
nlohmann::ordered_json settings_view_json(const SettingsView& view);

}  // namespace pelorin
