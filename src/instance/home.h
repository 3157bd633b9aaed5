#pragma once
// Where the launcher finds the managed installation.
#include <cstdint>
#include <filesystem>

namespace pelorin {

std::filesystem::path pelorin_home();          // never fails
std::filesystem::path desktop_instance_dir();  // <home>/instances/desktop
std::filesystem::path config_yaml_path();      // <instance>/data/config.yaml
std::uint64_t tools_cache_size();              // bytes below <home>/tools/cache

}  // namespace pelorin
