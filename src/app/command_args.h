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

#include "common/json_record.h"
#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

// The arguments of one request. Items of a list argument are handed out as
// nodes of the parsed payload, so record readers can refuse repeated keys;
// the object therefore stays where it was made.
class CommandArgs {
 public:
  CommandArgs(std::string command, const std::variant<Invocation::Json, Invocation::Bytes>& payload);
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;

  Result<std::string> required_text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // Missing or null gives the fallback; negative and fractional numbers fail.
  Result<std::uint64_t> optional_uint(std::string_view key, std::uint64_t fallback) const;
  Result<bool> required_bool(std::string_view key) const;
  Result<std::optional<bool>> optional_bool(std::string_view key) const;
  Result<std::map<std::string, std::string>> required_text_map(std::string_view key) const;

  // A list whose items `item` reads (read_record and its kin); the reason
  // text of a mismatch becomes the argument error.
  template <class T>
  Result<std::vector<T>> required_list(std::string_view key,
                                       const std::function<Result<T>(const JsonNode&)>& item) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto items = read_list<T>(**value, item);
    if (!items) return error(key, items.error());
    return items;
  }

  const std::string& command() const { return command_; }

 private:
  // The member under `key`, or none when it is missing.
  Result<std::optional<JsonNode>> member(std::string_view key) const;
  // The member under `key`, failing when it is missing.
  Result<std::optional<JsonNode>> required(std::string_view key) const;
  std::unexpected<std::string> error(std::string_view key, const std::string& reason) const;

  std::string command_;
  bool bytes_ = false;
  std::optional<JsonDocument> payload_;  // a JSON object payload, else none
};

// The reply of a command whose body only succeeds or fails: JSON null, or
// the failure's text.
Result<std::string> null_or(const Status_& done);

}  // namespace pelorin
