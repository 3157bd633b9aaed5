// settings.json: the launcher's own settings, which the user may edit.
#include <cstdint>
#include <string>

#include "check.h"
#include "plctl/desktop_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = pelorin::parse_settings(text);
  if (!settings) return 0;
  // The written form reads back equal, and writing that again changes nothing.
  const std::string written = pelorin::settings_text(*settings);
  const auto again = pelorin::parse_settings(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *settings);
  FUZZ_CHECK(pelorin::settings_text(*again) == written);
  FUZZ_CHECK(!written.ends_with('\n'));
  return 0;
}
