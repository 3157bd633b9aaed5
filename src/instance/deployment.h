#pragma once
// The deployment record the control tool leaves in an instance directory,
// and the install-pending marker that hides a half-finished installation.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelorin {

struct Record {
  std::uint16_t port = 0;
  std::string endpoint;
  std::string core_version;
  bool uninstalled = false;
};

// The largest deployment.yaml read. A real record is a few hundred bytes; the
// bound keeps a hostile one from costing every status poll its size.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The record held by the text of a deployment.yaml, `uninstalled` included;
// none when the text is not one valid record (or is longer than the bound).
std::optional<Record> parse_deployment(std::string_view yaml);
// The record of an instance directory that carries the management marker and
// has not been uninstalled; none for every kind of failure.
std::optional<Record> read_deployment(const std::filesystem::path& instance_dir);
std::filesystem::path install_marker_path(const std::filesystem::path& instance_dir);
bool install_pending(const std::filesystem::path& instance_dir);
std::optional<Record> deployment_if_ready(const std::filesystem::path& instance_dir);
void set_install_pending(const std::filesystem::path& instance_dir, bool pending);
// The endpoint of the ready desktop instance, or "Pelorin is not installed".
Result<std::string> installed_endpoint();

}  // namespace pelorin
