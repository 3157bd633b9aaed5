// The event batches' frames as the page's extension reads them from its
// socket: whatever arrives, in pieces of any size, the reader hands on only
// whole frames whose text ends at its NUL, within the limit, and stops at
// the first malformed one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "check.h"
#include "platform/gtk/page_extension/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the socket hands over.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::uint64_t kMax = 4096;
  pelorin::page_extension::FrameReader reader(kMax);
  for (std::size_t at = 0; at < bytes.size();) {
    const auto room = reader.room();
    FUZZ_CHECK(!room.empty());
    const std::size_t n = std::min({piece, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    at += n;
    const auto step = reader.took(n);
    if (step == pelorin::page_extension::FrameReader::Step::Bad) break;
    if (step == pelorin::page_extension::FrameReader::Step::Frame) {
      FUZZ_CHECK(reader.text_size() < kMax);
      FUZZ_CHECK(std::strlen(reader.text()) == reader.text_size());
    }
  }
  return 0;
}
