#pragma once
// The files of one instance directory as this tool writes them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.h"

namespace pelorin::standin {

namespace fs = std::filesystem;

struct Deployment {
  std::string name;
  std::string driver = "native";
  int port = 0;
  std::string endpoint;
  std::string core_version;
  std::optional<int> native_debug_port;
  std::string installed_at;
  std::string migrated_to;  // empty unless the instance was migrated away
  bool uninstalled = false;
};

// An instance directory given on the command line: absolute, "." and ".."
// resolved lexically, no trailing separator.
fs::path normalize_dir(std::string_view text);

fs::path managed_marker_path(const fs::path& dir);  // .plctl-managed
fs::path deployment_path(const fs::path& dir);      // deployment.yaml
fs::path config_path(const fs::path& dir);          // data/config.yaml
fs::path pid_path(const fs::path& dir);             // pelorin.pid
fs::path autostart_path(const fs::path& dir);       // .autostart

// The Pelorin home that holds an instance directory: its grandparent.
fs::path home_of_instance(const fs::path& dir);
// The Pelorin home for commands without a directory: PELORIN_HOME, else
// ~/.pelorin.
fs::path pelorin_home();

bool is_managed(const fs::path& dir);

// The record of a managed instance (also an uninstalled one).
Result<Deployment> read_deployment(const fs::path& dir);
// The record of a managed instance that is installed.
Result<Deployment> installed_deployment(const fs::path& dir);
Status_ write_deployment(const fs::path& dir, const Deployment& d);

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now();

}  // namespace pelorin::standin
