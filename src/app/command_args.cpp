/*
 * Turns one request's payload into typed arguments, or into an error text naming the key and the
 * command. The constructor parses once and reports nothing itself; an unusable payload shows up
 * only when a getter asks for a key. Each getter goes through member(), directly or by way of
 * required(), and then checks the JSON type before converting the value. null_or() serves the
 * other end, turning a command body's outcome into its reply.
 */
#include "app/command_args.h"

#include <fmt/format.h>

namespace pelorin {

using nlohmann::json;

CommandArgs::CommandArgs(std::string command, const std::variant<Invocation::Json, Invocation::Bytes>& payload)
    : command_(std::move(command)) {
  if (std::holds_alternative<Invocation::Bytes>(payload)) {
    bytes_ = true;
    return;
  }
  // A payload that is JSON but not an object has no members.
  auto parsed = JsonDocument::parse(std::get<Invocation::Json>(payload).text);
  // Text that fails to parse leaves payload_ empty too, so a required key is then reported as
  // missing and an optional one reads as not given.
  if (parsed && parsed->root().json().is_object()) payload_.emplace(std::move(*parsed));
}

std::unexpected<std::string> CommandArgs::error(std::string_view key, const std::string& reason) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

// There are three outcomes: an error for a bytes payload, an empty optional for an absent key, and
// otherwise the node. A null member counts as present, so getters that treat null as absent test
// for it themselves.
Result<std::optional<JsonNode>> CommandArgs::member(std::string_view key) const {
  if (bytes_)
    return error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command_, key));
  const std::string name(key);
  if (!payload_ || !payload_->root().json().contains(name)) return std::optional<JsonNode>();
  return std::optional<JsonNode>(payload_->root().member(name));
}

Result<std::optional<JsonNode>> CommandArgs::required(std::string_view key) const {
  auto value = member(key);
  // The first test asks whether the lookup worked, the second whether it found a member. A failed
  // lookup skips this line and is returned with its own error.
  if (value && !*value) return error(key, fmt::format("command {} missing required key {}", command_, key));
  return value;
}

Result<std::string> CommandArgs::required_text(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const json& v = (*value)->json();
  // A null gets this far because it is present, so it fails on its type and not as a missing key.
  if (!v.is_string()) return error(key, invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value || (*value)->json().is_null()) return std::optional<std::string>();
  const json& v = (*value)->json();
  if (!v.is_string()) return error(key, invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::uint64_t> CommandArgs::optional_uint(std::string_view key, std::uint64_t fallback) const {
  constexpr std::string_view kExpected = "an unsigned integer";
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value || (*value)->json().is_null()) return fallback;
  const json& v = (*value)->json();
  // This test must come first, because is_number_integer() is also true for unsigned values. So 7
  // is returned here, -1 fails below as an invalid value, and 1.5 fails as an invalid type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return error(key, fmt::format("invalid value: {}, expected {}", describe_json(v), kExpected));
  return error(key, invalid_type(v, kExpected));
}

Result<bool> CommandArgs::required_bool(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const json& v = (*value)->json();
  if (!v.is_boolean()) return error(key, invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::optional<bool>> CommandArgs::optional_bool(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value || (*value)->json().is_null()) return std::optional<bool>();
  const json& v = (*value)->json();
  if (!v.is_boolean()) return error(key, invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::map<std::string, std::string>> CommandArgs::required_text_map(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const json& v = (*value)->json();
  if (!v.is_object()) return error(key, invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : v.items()) {
    // One value that is not a string fails the whole map; an empty object gives an empty map.
    if (!text.is_string()) return error(key, invalid_type(text, "a string"));
    out[name] = text.get<std::string>();
  }
  return out;
}

Result<std::string> null_or(const Status_& done) {
  if (!done) return fail(done.error());
  return std::string("null");
}

}  // namespace pelorin
