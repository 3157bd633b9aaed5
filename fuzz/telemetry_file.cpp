// telemetry.json: the usage-data switch and the installation's identifier.
#include <cstdint>
#include <string>

#include "check.h"
#include "telemetry/telemetry_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = pelorin::parse_telemetry_state(text);
  // Refused input ends the run as a pass; the checks below concern only text that parsed.
  if (!state) return 0;
  const std::string written = pelorin::serialize_telemetry_state(*state);
  const auto again = pelorin::parse_telemetry_state(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *state);
  // Comparing the texts as well as the states catches output that differs between equal states.
  FUZZ_CHECK(pelorin::serialize_telemetry_state(*again) == written);
  return 0;
}
