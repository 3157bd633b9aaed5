#pragma once
#include <filesystem>

#include "common/result.h"

namespace pelorin {

// The per-application data directory: $XDG_DATA_HOME/<identifier>, else
// ~/.local/share/<identifier>. Not created here.
Result<std::filesystem::path> app_data_dir_for(const std::string& identifier);

// The directory that holds the running executable.
Result<std::filesystem::path> current_executable_dir();

}  // namespace pelorin
