#include "app/command_args.h"

#include <fmt/format.h>

namespace pelorin {

using nlohmann::json;

namespace {
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // keep it visibly fractional
  return s;
}
}  // namespace

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

CommandArgs::CommandArgs(std::string command, const std::variant<Invocation::Json, Invocation::Bytes>& payload)
    : command_(std::move(command)) {
  if (const auto* bytes = std::get_if<Invocation::Bytes>(&payload)) {
    (void)bytes;
    bytes_ = true;
    return;
  }
  json parsed = json::parse(std::get<Invocation::Json>(payload).text, nullptr, false);
  if (parsed.is_object()) object_ = std::move(parsed);
}

std::unexpected<std::string> CommandArgs::error(std::string_view key, const std::string& reason) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Result<const json*> CommandArgs::member(std::string_view key) const {
  if (bytes_)
    return error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command_, key));
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Result<const json*> CommandArgs::required(std::string_view key) const {
  auto value = member(key);
  if (value && !*value) return error(key, fmt::format("command {} missing required key {}", command_, key));
  return value;
}

Result<std::string> CommandArgs::required_text(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return error(key, invalid_type(**value, "a string"));
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) return error(key, invalid_type(**value, "a string"));
  return (*value)->get<std::string>();
}

Result<std::uint64_t> CommandArgs::optional_uint(std::string_view key, std::uint64_t fallback) const {
  constexpr std::string_view kExpected = "an unsigned integer";
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value || (*value)->is_null()) return fallback;
  const json& v = **value;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return error(key, fmt::format("invalid value: {}, expected {}", describe_json_value(v), kExpected));
  return error(key, invalid_type(v, kExpected));
}

Result<bool> CommandArgs::required_bool(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return error(key, invalid_type(**value, "a boolean"));
  return (*value)->get<bool>();
}

Result<std::optional<bool>> CommandArgs::optional_bool(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value || (*value)->is_null()) return std::optional<bool>();
  if (!(*value)->is_boolean()) return error(key, invalid_type(**value, "a boolean"));
  return (*value)->get<bool>();
}

Result<std::map<std::string, std::string>> CommandArgs::required_text_map(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const json& v = **value;
  if (!v.is_object()) return error(key, invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : v.items()) {
    if (!text.is_string()) return error(key, invalid_type(text, "a string"));
    out[name] = text.get<std::string>();
  }
  return out;
}

}  // namespace pelorin
