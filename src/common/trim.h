#pragma once
#include <string_view>

namespace pelorin {

// The text without leading and trailing white space, white space being every
// character Unicode marks as such (tabs, line breaks, no-break and ideographic
// spaces, ...). The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace pelorin
