// The message a later launch sends to the running launcher.
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/gtk/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = pelorin::decode_launch(bytes);
  if (decoded) {
    // A message that reads is exactly what encoding its parts gives.
    FUZZ_CHECK(pelorin::encode_launch(decoded->first, decoded->second) == bytes);
  }
  // Whatever the parts, encoding and decoding gives them back: the input
  // split at 0xFF bytes is the working directory and the arguments.
  std::vector<std::string> parts{""};
  for (char c : bytes) {
    if (c == '\xff')
      parts.emplace_back();
    else if (c != '\0')
      parts.back() += c;
  }
  const std::string cwd = parts.front();
  parts.erase(parts.begin());
  const auto again = pelorin::decode_launch(pelorin::encode_launch(parts, cwd));
  FUZZ_CHECK(again && again->first == parts && again->second == cwd);
  return 0;
}
