#pragma once
// Where the launcher finds the managed installation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

std::filesystem::path pelorin_home();          // never fails
std::filesystem::path desktop_instance_dir();  // <home>/instances/desktop
std::filesystem::path config_yaml_path();      // <instance>/data/config.yaml
std::uint64_t tools_cache_size();              // bytes below <home>/tools/cache

// The two steps of pelorin_home(), on inputs the caller supplies.

// A PELORIN_HOME value made absolute without touching the file system: a
// relative value goes below `cwd` (returned as it is when `cwd` is unknown),
// empty and "." components go, ".." stays, a leading "//" and a trailing "/"
// are kept.
std::filesystem::path absolute_home_value(std::string_view value, const std::optional<std::string>& cwd);

// The directory that holds ".pelorin" when PELORIN_HOME is not given: $HOME,
// else the user database's home, else $TMPDIR, else "/tmp". Null or empty
// inputs count as absent.
std::filesystem::path home_base(const char* home_env, const std::optional<std::string>& user_db_home,
                                const char* tmpdir_env);

}  // namespace pelorin
