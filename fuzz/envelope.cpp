// The control tool's envelope on its standard output.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "common/json_text.h"
#include "plctl/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> tail = {"\x01tail\x02"};
  const auto failed = pelorin::parse_envelope(output, 3, tail);
  (void)pelorin::take_failed_step();
  const auto succeeded = pelorin::parse_envelope(output, 0, tail);
  (void)pelorin::take_failed_step();
  const auto signalled = pelorin::parse_envelope(output, std::nullopt, tail);
  (void)pelorin::take_failed_step();

  // Unreadable output: the exit code decides alone. Readable output: the
  // envelope decides alone, whatever the exit code.
  const bool unreadable = !failed && failed.error() == "plctl exited with code 3: \x01tail\x02";
  if (unreadable) {
    FUZZ_CHECK(succeeded && succeeded->is_null());
    FUZZ_CHECK(!signalled && signalled.error() == "plctl exited with code ?: \x01tail\x02");
  } else {
    FUZZ_CHECK(failed == succeeded);
    FUZZ_CHECK(failed == signalled);
    // The tool's own message is cut like a progress line.
    if (!failed) FUZZ_CHECK(failed.error().size() <= pelorin::kMaxLineBytes + pelorin::kCutMark.size());
  }
  if (succeeded) (void)pelorin::compact_json(*succeeded);
  return 0;
}
