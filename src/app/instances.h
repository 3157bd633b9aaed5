#pragma once
// The other installations that can be migrated into the desktop instance,
// and the control tool's dry-run plan for one of them.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

// The entries of `plctl list` data that can serve as a migration source, in
// the tool's order and unchanged: installed (a `status` other than the text
// "not_installed"), with a text `dir` that holds a regular deployment.yaml
// and is not the desktop instance directory.
nlohmann::json migration_sources(const nlohmann::json& list_data, const std::filesystem::path& desktop_dir);

// Runs `plctl list` and answers the usable entries (possibly none).
Result<nlohmann::json> list_instances(Shell& shell);

// Runs the migration from `from` into the desktop instance as a dry run and
// answers the tool's plan as it came.
Result<nlohmann::json> migrate_plan(Shell& shell, const std::string& from);

// A directory text as a control-tool argument that cannot be taken for an
// option: a relative path that begins with "-" gets "./" in front, which
// names the same directory. Every other text stays as it is.
std::string directory_argument(const std::string& dir);

}  // namespace pelorin
