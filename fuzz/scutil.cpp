// The output of `scutil --proxy`.
#include <cstdint>
#include <string>

#include "check.h"
#include "common/text.h"
#include "plctl/system_proxy.h"

namespace {

// True when the text survives UTF-8 repair and trimming unchanged and holds no newline.
bool clean_text(const std::string& s) {
  return pelorin::lossy_utf8(s) == s && s.find('\n') == std::string::npos && pelorin::trim_white_space(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const pelorin::SystemProxy proxy = pelorin::parse_proxy_output(output);
  // Parsing the same bytes twice must give equal results.
  FUZZ_CHECK(pelorin::parse_proxy_output(output) == proxy);
  if (proxy.http) FUZZ_CHECK(proxy.http->starts_with("http://") && pelorin::lossy_utf8(*proxy.http) == *proxy.http);
  if (proxy.https) FUZZ_CHECK(proxy.https->starts_with("http://") && pelorin::lossy_utf8(*proxy.https) == *proxy.https);
  if (proxy.socks)
    FUZZ_CHECK(proxy.socks->starts_with("socks5h://") && pelorin::lossy_utf8(*proxy.socks) == *proxy.socks);
  // Each exception is one trimmed line's value; there are never more than lines.
  std::size_t lines = 1;
  // Starting from one counts a last line without a newline: "a\nb" gives 2, and empty input gives
  // 1.
  for (char c : output) lines += c == '\n';
  FUZZ_CHECK(proxy.exceptions.size() <= lines);
  for (const auto& e : proxy.exceptions) FUZZ_CHECK(clean_text(e));
  return 0;
}
