#pragma once
// Files that hold a credential: written whole through a temporary file next
// to them, readable by the user alone.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace pelorin {

// The temporary name used while `path` is written: its extension replaced by
// "tmp", or "tmp" added when it has none.
std::filesystem::path private_temp_path(const std::filesystem::path& path);

// Creates the missing parent directories, writes the bytes to the temporary
// file with mode 0600 and renames it over `path`, so a reader sees either the
// old file or the whole new one. A failing step ends the call with the
// system's error text and leaves the temporary file behind for the next
// write to reuse.
Status_ write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelorin
