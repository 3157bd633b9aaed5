/*
 * Tests for a leading "zh", first in three locale variables and then, when none of them has it, in
 * the first entry of the list that `defaults` prints.
 */
#include "platform/system_language.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/process.h"

namespace pelorin {

namespace {

bool starts_with_zh(std::string_view text) {
  return text.size() >= 2 && (text[0] == 'z' || text[0] == 'Z') && (text[1] == 'h' || text[1] == 'H');
}

// Standard output of `defaults read -g AppleLanguages`, or none when it gives
// no answer (see answer_of).
std::optional<std::string> read_language_list() {
  ProcessSpec spec;
  spec.program = "defaults";
  spec.args = {"read", "-g", "AppleLanguages"};
  return answer_of(std::move(spec));
}

}  // namespace

bool prefers_chinese() {
  // These variables can only answer yes: with LANG=en_US the search goes on, and the system list
  // still decides.
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    const std::string_view text(value);
    if (lossy_utf8(text) == text && starts_with_zh(text)) return true;
  }

  const auto output = read_language_list();
  if (!output) return false;
  const std::string text = lossy_utf8(*output);
  size_t start = 0;
  // The first non-empty piece decides alone. In `("zh-Hans-CN", "en-US")` the piece before the
  // bracket is empty and skipped, the next loses its quotes and gives true, and "en-US" is never
  // looked at.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n(),", start);
    if (end == std::string::npos) end = text.size();
    std::string_view entry = trim_white_space(std::string_view(text).substr(start, end - start));
    while (!entry.empty() && entry.front() == '"') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '"') entry.remove_suffix(1);
    if (!entry.empty()) return starts_with_zh(entry);
    start = end + 1;
  }
  return false;
}

}  // namespace pelorin
