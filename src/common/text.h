#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace pelorin {

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A platform path as text for the control tool or the panel.
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace pelorin
