#pragma once
// Taking a command's arguments from its request payload, with the panel's
// error texts: "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

// How the JSON reader describes a value it did not expect: "null",
// "integer `5`", "string \"x\"", "sequence", ...
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: {what}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

class CommandArgs {
 public:
  CommandArgs(std::string command, const std::variant<Invocation::Json, Invocation::Bytes>& payload);

  Result<std::string> required_text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // Missing or null gives the fallback; negative and fractional numbers fail.
  Result<std::uint64_t> optional_uint(std::string_view key, std::uint64_t fallback) const;
  Result<bool> required_bool(std::string_view key) const;
  Result<std::optional<bool>> optional_bool(std::string_view key) const;
  Result<std::map<std::string, std::string>> required_text_map(std::string_view key) const;

  // A list whose items `item` reads; `item` answers the reason text of a
  // mismatch, which becomes the argument error.
  template <class T>
  Result<std::vector<T>> required_list(std::string_view key,
                                       const std::function<Result<T>(const nlohmann::json&)>& item) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return error(key, invalid_type(**value, "a sequence"));
    std::vector<T> out;
    for (const auto& element : **value) {
      auto read = item(element);
      if (!read) return error(key, read.error());
      out.push_back(std::move(*read));
    }
    return out;
  }

  const std::string& command() const { return command_; }

 private:
  // The member under `key`, or nullptr when it is missing.
  Result<const nlohmann::json*> member(std::string_view key) const;
  // The member under `key`, failing when it is missing.
  Result<const nlohmann::json*> required(std::string_view key) const;
  std::unexpected<std::string> error(std::string_view key, const std::string& reason) const;

  std::string command_;
  bool bytes_ = false;
  nlohmann::json object_;  // the payload when it is a JSON object, else empty
};

}  // namespace pelorin
