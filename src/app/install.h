#pragma once
// The install flow: two free ports, the install-pending marker, and the
// control tool's install, autostart and start runs.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/app.h"

namespace pelorin {

inline constexpr std::uint16_t kWebPortBase = 5300;
inline constexpr std::uint16_t kDebugPortBase = 5401;

// Installs and starts the desktop instance. Blocks the calling worker until
// the control tool's runs have ended.
Status_ install_desktop_instance(App& app);

// The ports the search must avoid: the three reserved ones, then those that
// the other installations in `plctl list` data are configured to use.
std::vector<std::uint16_t> ports_in_use(const nlohmann::json& list_data, const std::filesystem::path& desktop_dir);

// The first port from `base` up to base + 199 that is not in `used` and can
// be bound both on all IPv4 interfaces and on the loopback address.
std::optional<std::uint16_t> find_free_port(std::uint16_t base, const std::vector<std::uint16_t>& used);

// Whether two paths name the same directory.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace pelorin
