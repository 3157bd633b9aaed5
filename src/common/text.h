#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace pelorin {

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The code point of the valid UTF-8 sequence at s[i] with its length, or
// length 0 when no valid sequence starts there.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i);

// `text` without the Unicode white space at its start, its end or both ends.
// The text is UTF-8; trimming stops at the first byte that does not begin a
// white-space character.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// A platform path as text for the control tool or the panel.
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace pelorin
