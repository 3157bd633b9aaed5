// The control tool's error stream: its line-mode chunks become progress lines.
// The first byte says whether the chunk was cut.
#include <cstdint>
#include <string>

#include "check.h"
#include "common/text.h"
#include "plctl/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool cut = data[0] & 1;
  const std::string_view chunk(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto lines = pelorin::progress_lines(chunk, cut);
  std::size_t bytes = 0;
  for (const auto& line : lines) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(pelorin::lossy_utf8(line) == line);
    FUZZ_CHECK(pelorin::trim_white_space_end(line) == line);
    bytes += line.size();
  }
  // Lines come from the chunk alone (an invalid byte grows to three as U+FFFD),
  // plus the mark of a cut line.
  FUZZ_CHECK(bytes <= 3 * chunk.size() + 32);
  if (cut) FUZZ_CHECK(!lines.empty() && lines.back().ends_with("[line cut]"));
  // The same text without a cut gives the same lines, less the mark.
  if (!cut) FUZZ_CHECK(pelorin::progress_lines(pelorin::lossy_utf8(chunk), false) == lines);
  return 0;
}
