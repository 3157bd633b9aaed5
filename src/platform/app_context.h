#pragma once
// The application configuration: the fixed, build-time description of the
// launcher that a shell is handed before it can start.
#include <string>
#include <vector>

namespace pelorin {

struct AssetTable;
struct EmbeddedAsset;
struct DefaultIcon;

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool center = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_version;
  std::string package_authors;
  std::string package_description;
  std::string short_name;
  WindowConfig main_window;
  std::string dev_url;
  // The configured directives, joined by "; " (no script sources).
  std::string content_security_policy;
  // "'sha256-<base64>'" of every script file of the panel, computed by the build.
  std::vector<std::string> script_hashes;
  // The panel's embedded files; never null once built.
  const AssetTable* assets = nullptr;
  // The default window icon (32 by 32 RGBA); null when the build has none.
  const DefaultIcon* default_icon = nullptr;
  // Bundle settings.
  std::vector<std::string> bundle_icons;
  std::string external_bin;  // the side executable, shipped next to the launcher
  std::string minimum_system_version;
};

// The policy served with an embedded HTML page: the configured directives,
// then the script sources: the page's own origin, the global script hashes
// and the page's inline-script hashes.
std::string page_security_policy(const AppContext& context, const EmbeddedAsset& page);

}  // namespace pelorin
