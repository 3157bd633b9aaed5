#pragma once
// JSON as the launcher writes it: compact, and never throwing on bytes that
// are not UTF-8 (they become U+FFFD).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pelorin {

template <class Json>
std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A text as a JSON string.
inline std::string json_string(std::string_view text) { return compact_json(nlohmann::json(text)); }

}  // namespace pelorin
