/*
 * Strips white space from UTF-8 text by decoding one character at a time at either edge and
 * returning a narrower view of the same bytes.
 */
#include "common/trim.h"

#include <cstdint>

namespace pelorin {

namespace {

// U+200B and U+FEFF are not in the list, so they are kept.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character that starts at text[i]; `len` receives its length.
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  const auto byte = [&](size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A lead byte that promises more bytes than remain is taken alone, so nothing past the end is
  // read and len is at least 1.
  if (i + n > text.size()) n = 1;
  char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  len = n;
  return c;
}

}  // namespace

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the first byte of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    if (!is_white_space(decode_at(text, start, len))) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t len = 0;
    if (!is_white_space(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  return trim_white_space_end(text);
}

}  // namespace pelorin
