// The strict JSON reader behind every fixed record.
#include <cstdint>
#include <string>

#include "check.h"
#include "common/json_record.h"

namespace {

std::size_t depth_of(const nlohmann::json& v) {
  std::size_t deepest = 0;
  if (v.is_structured())
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return v.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = pelorin::JsonDocument::parse(text);
  FUZZ_CHECK(pelorin::JsonDocument::parse(text).has_value() == doc.has_value());
  if (!doc) return 0;
  const nlohmann::json& value = doc->root().json();
  FUZZ_CHECK(depth_of(value) <= pelorin::JsonDocument::kMaxDepth);
  // Written compactly and read again, the value is the same and no key repeats.
  const std::string written = value.dump();
  auto again = pelorin::JsonDocument::parse(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->root().json() == value);
  FUZZ_CHECK(again->root().json().dump() == written);
  if (value.is_object())
    for (const auto& [key, member] : value.items()) FUZZ_CHECK(!again->root().repeats(key));
  return 0;
}
