#pragma once
// The strict reader behind every fixed record read from JSON (the control
// tool's envelope, the desktop settings, environment variables, telemetry
// state, configuration changes).
//
// A record is accepted as a JSON object with its fields in any order (other
// keys ignored, one of its fields given twice refused) or as a JSON array
// holding the fields by position. The document parser keeps track of every
// object in which a key repeats, which a plain JSON value cannot show.
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelorin {

class JsonDocument;

// One value inside a parsed document, together with its place there. Valid
// while its document stays where it is (neither moved nor destroyed).
class JsonNode {
 public:
  const nlohmann::json& json() const { return *value_; }
  // Whether this node is an object that holds `key` more than once (the
  // value seen is then the last one given).
  bool repeats(const std::string& key) const;
  // A member of this object, which must hold `key`.
  JsonNode member(const std::string& key) const;
  // An element of this array, which must have more than `index` elements.
  JsonNode element(std::size_t index) const;

 private:
  friend class JsonDocument;
  JsonNode(const JsonDocument* doc, const nlohmann::json* value, nlohmann::json::json_pointer where)
      : doc_(doc), value_(value), where_(std::move(where)) {}
  const JsonDocument* doc_;
  const nlohmann::json* value_;
  nlohmann::json::json_pointer where_;
};

class JsonDocument {
 public:
  // Deeper nesting than this is refused, so that no later walk over the value
  // can exhaust the stack.
  static constexpr std::size_t kMaxDepth = 512;

  // Parses one JSON document. JSON white space (blank, tab, line feed,
  // carriage return) may surround it; anything else around it, a byte order
  // mark, invalid UTF-8, a number too large for a double and an empty text
  // are errors.
  static Result<JsonDocument> parse(std::string_view text);

  JsonDocument(JsonDocument&&) = default;
  JsonDocument& operator=(JsonDocument&&) = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  JsonNode root() const { return JsonNode(this, &value_, nlohmann::json::json_pointer()); }
  // Moves the value at `node` out of the document, leaving null behind.
  nlohmann::json take(const JsonNode& node);

 private:
  friend class JsonNode;
  JsonDocument() = default;
  nlohmann::json value_;
  // JSON pointer of an object -> the keys it holds more than once.
  std::map<std::string, std::vector<std::string>> repeated_;
};

// How one kind of record is written: its name for messages, its fields in
// positional order, and how many elements its array form may hold.
struct RecordForm {
  std::string_view name;
  std::vector<std::string_view> fields;
  std::size_t min_elements = 0;
  std::size_t max_elements = 0;
};

// The fields of one record by position; a field that is not given is empty.
using RecordFields = std::vector<std::optional<JsonNode>>;

// Reads `node` as a record of the given form. Errors: "invalid type: {}, expected {}",
// "invalid length {}, expected {}", "duplicate field `{}`".
Result<RecordFields> read_record(const JsonNode& node, const RecordForm& form);

// A short description of a JSON value for messages: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_json(const nlohmann::json& value);
// "invalid type: {description}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "missing field `{}`"
std::string missing_field(std::string_view field);

Result<std::string> read_string(const JsonNode& node);  // a JSON string
Result<bool> read_bool(const JsonNode& node);           // true or false

// Reads every element of an array with `read_one`; the first failure wins.
template <class T, class F>
Result<std::vector<T>> read_list(const JsonNode& node, F&& read_one) {
  if (!node.json().is_array()) return fail(invalid_type(node.json(), "a sequence"));
  std::vector<T> out;
  out.reserve(node.json().size());
  for (std::size_t i = 0; i < node.json().size(); ++i) {
    Result<T> one = read_one(node.element(i));
    if (!one) return fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace pelorin
