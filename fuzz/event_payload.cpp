// An event's payload on its way into the page's script: the writer must take
// exactly the JSON values the launcher's JSON reader takes, write them in
// ASCII alone with the same meaning, and leave its output alone otherwise.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/event_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = "[";
  const bool taken = pelorin::append_ascii_json(out, text);
  if (!taken) {
    FUZZ_CHECK(out == "[");
    // nlohmann's reader stops at a NUL byte; without one it agrees.
    if (!text.contains('\0')) FUZZ_CHECK(!nlohmann::json::accept(text));
    return 0;
  }
  FUZZ_CHECK(nlohmann::json::accept(text));
  for (const char c : out) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80);
  const std::string_view written = std::string_view(out).substr(1);
  FUZZ_CHECK(nlohmann::json::parse(written) == nlohmann::json::parse(text));
  // What is written is taken again unchanged.
  std::string again;
  FUZZ_CHECK(pelorin::append_ascii_json(again, written) && again == written);
  return 0;
}
