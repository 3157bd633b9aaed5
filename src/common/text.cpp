#include "common/text.h"

#include <utility>

namespace pelorin {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The UTF-8 sequence that starts at s[i]: its length when it is valid; when
// it is not, the length of its longest prefix that could still have begun a
// valid one, which one U+FFFD replaces.
struct Sequence {
  size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, true};
  size_t len;
  // The second byte's range narrows after some lead bytes: no overlong
  // forms, no surrogates, nothing past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t k = 1;
  if (i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi) {
    ++k;
    while (k < len && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
  }
  return {k, k == len};
}
}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII go over whole.
    size_t ascii = i;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(bytes.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    const Sequence seq = sequence_at(bytes, i);
    if (seq.valid)
      out.append(bytes.substr(i, seq.length));
    else
      out.append(kReplacement);
    i += seq.length;
  }
  return out;
}

namespace {
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i) {
  const Sequence seq = sequence_at(s, i);
  if (!seq.valid) return {0, 0};
  const size_t n = seq.length;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t c = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
  return {c, n};
}

std::string_view trim_white_space_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = code_point_at(text, i);
    if (n == 0 || !is_white_space(c)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last character.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = code_point_at(text, start);
    if (n != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_start(trim_white_space_end(text)); }

}  // namespace pelorin
