#pragma once
// Opens URLs and files with the desktop's standard handlers.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace pelorin {

Status_ open_uri_with_default(const std::string& uri);
Status_ open_path_with_default(const std::filesystem::path& path);
// Shows the item selected in the file manager; when no file manager answers
// on the session bus, opens the folder that holds it.
Status_ reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace pelorin
