#pragma once
// The event batches on the channel from the shell to the panel's page
// extension: each frame is its length in 8 bytes, least significant first,
// then that many bytes: the batch's JSON text and a terminating NUL. The
// shell writes the header; the extension reads frames with a FrameReader,
// straight into memory it keeps from one batch to the next.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace pelorin::page_extension {

inline constexpr std::size_t kFrameHeaderBytes = 8;

// The header of a frame of `length` bytes.
inline std::string frame_header(std::uint64_t length) {
  std::string header(kFrameHeaderBytes, '\0');
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return header;
}

class FrameReader {
 public:
  // A frame longer than `max_frame` bytes is refused.
  explicit FrameReader(std::uint64_t max_frame) : max_frame_(max_frame) {}

  // Where the next bytes read go: never past the end of the header or of
  // the frame being read.
  std::span<char> room() {
    if (length_ == 0) return {header_ + have_, kFrameHeaderBytes - have_};
    return {frame_.data() + have_, length_ - have_};
  }

  enum class Step {
    More,   // nothing complete yet
    Frame,  // text() holds a whole frame's text
    Bad,    // a length of 0 or over the limit, or a frame whose text does not end
            // at its last byte, a NUL: stop reading
  };

  // `n` bytes, at most room().size(), were read into room().
  Step took(std::size_t n) {
    have_ += n;
    if (length_ == 0) {
      if (have_ < kFrameHeaderBytes) return Step::More;
      std::uint64_t length = 0;
      for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
        length |= std::uint64_t{static_cast<unsigned char>(header_[i])} << (8 * i);
      if (length == 0 || length > max_frame_) return Step::Bad;
      length_ = static_cast<std::size_t>(length);
      have_ = 0;
      // The memory of earlier frames is kept: a flood of batches of about
      // one size reads into the same pages.
      if (frame_.size() < length_) frame_.resize(length_);
      return Step::More;
    }
    if (have_ < length_) return Step::More;
    const std::size_t size = length_;
    length_ = 0;
    have_ = 0;
    // The text is handed on as a C string: a NUL before the end would cut it.
    if (frame_[size - 1] != '\0' || std::memchr(frame_.data(), '\0', size - 1)) return Step::Bad;
    text_size_ = size - 1;
    return Step::Frame;
  }

  // The text of the frame just read, NUL-terminated; valid until the next
  // took().
  const char* text() const { return frame_.data(); }
  std::size_t text_size() const { return text_size_; }

 private:
  const std::uint64_t max_frame_;
  char header_[kFrameHeaderBytes] = {};
  std::size_t have_ = 0;    // bytes of the header, then of the frame, read so far
  std::size_t length_ = 0;  // the frame's length once its header is read
  std::string frame_;
  std::size_t text_size_ = 0;
};

}  // namespace pelorin::page_extension
