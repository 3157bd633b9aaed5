#pragma once
// Replacing a small file of the launcher's own whole or not at all.
#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace pelorin {

// Writes `text` to a temporary file beside the file, flushes it to the disk
// and renames it over the file, so that a reader or a crash never sees half a
// file. When `path` is a symbolic link, the file it points to is replaced and
// the link stays. An existing file keeps its permission bits; a new one gets
// `new_mode`. The temporary name is fixed per file (the name followed by
// ".tmp"), so a crash leaves at most one leftover, which the next write
// replaces. Writes of this process to the same file take turns.
Status_ replace_file(const std::filesystem::path& path, std::string_view text, mode_t new_mode);

}  // namespace pelorin
