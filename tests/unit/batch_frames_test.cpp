// The frames that carry event batches from the shell to the page's
// extension, read back as a socket hands them over: in pieces of any size.
#include "platform/gtk/page_extension/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::test {
namespace {

using page_extension::frame_header;
using page_extension::FrameReader;

std::string frame_of(const std::string& text) { return frame_header(text.size() + 1) + text + '\0'; }

struct Read {
  std::vector<std::string> texts;
  bool bad = false;
};

// Feeds `bytes` to a reader at most `piece` bytes at a time, never more than
// it has room for.
Read read_all(const std::string& bytes, std::size_t piece, std::uint64_t max_frame = 1 << 20) {
  FrameReader reader(max_frame);
  Read out;
  for (std::size_t at = 0; at < bytes.size() && !out.bad;) {
    const auto room = reader.room();
    const std::size_t n = std::min({piece, room.size(), bytes.size() - at});
    std::copy_n(bytes.data() + at, n, room.data());
    at += n;
    switch (reader.took(n)) {
      case FrameReader::Step::More:
        break;
      case FrameReader::Step::Frame:
        EXPECT_EQ(reader.text()[reader.text_size()], '\0');
        out.texts.emplace_back(reader.text(), reader.text_size());
        break;
      case FrameReader::Step::Bad:
        out.bad = true;
        break;
    }
  }
  return out;
}

TEST(BatchFrames, EveryFrameComesBackWholeAndInOrderWhateverThePieces) {
  // A large frame before small ones: the reader keeps the large one's
  // memory, and a small frame must not be read as the large one's rest.
  const std::vector<std::string> texts = {std::string(100'000, 'x') + "]", "[]", "", "[\"status\",{}]",
                                          std::string(300, 'y')};
  std::string bytes;
  for (const auto& t : texts) bytes += frame_of(t);
  for (const std::size_t piece : {1, 3, 7, 8, 9, 4096, 1 << 20}) {
    const Read got = read_all(bytes, piece);
    EXPECT_FALSE(got.bad) << "pieces of " << piece;
    EXPECT_EQ(got.texts, texts) << "pieces of " << piece;
  }
}

TEST(BatchFrames, AMalformedFrameStopsTheReading) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a length of 0", frame_header(0) + frame_of("[]")},
      {"a length over the limit", frame_header(1025) + std::string(1025, 'z')},
      {"no NUL at the end", frame_header(3) + "[]]" + frame_of("[]")},
      {"a NUL inside the text", frame_header(5) + std::string("[\0]]\0", 5)},
  };
  for (const Case& c : cases) {
    const Read got = read_all(c.bytes, 5, 1024);
    EXPECT_TRUE(got.bad) << c.what;
    EXPECT_TRUE(got.texts.empty()) << c.what;
  }
  // At the limit exactly is a frame.
  const Read at_limit = read_all(frame_of(std::string(1023, 'a')), 64, 1024);
  EXPECT_FALSE(at_limit.bad);
  ASSERT_EQ(at_limit.texts.size(), 1u);
  EXPECT_EQ(at_limit.texts[0].size(), 1023u);
}

}  // namespace
}  // namespace pelorin::test
