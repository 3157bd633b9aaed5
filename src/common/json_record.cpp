/*
 * Turns JSON text into a document whose nodes know their place, and reads fixed records, strings
 * and booleans out of it. JsonDocument::parse feeds the library's events to Builder, which writes
 * the value and the table of repeated keys straight into the new document. JsonNode extends its
 * JSON pointer at each step down, and repeats() looks that pointer up in the table, so both sides
 * must spell pointers the same way. read_record relies on this to refuse a field given twice.
 */
#include "common/json_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "common/json_text.h"

namespace pelorin {

namespace {

using nlohmann::json;

// Builds the value of a document from the parser's events, as the library's
// own builder would, and also notes each object in which a key repeats.
class Builder {
 public:
  Builder(json& root, std::map<std::string, std::vector<std::string>>& repeated) : root_(root), repeated_(repeated) {}

  std::string error;

  bool null() { return place(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(json(v)) != nullptr; }
  bool number_integer(json::number_integer_t v) { return place(json(v)) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return place(json(v)) != nullptr; }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    // A non-finite number must not enter the document, since JSON has no way to write one;
    // returning false stops the parser.
    if (!std::isfinite(v)) {
      error = fmt::format("number out of range: {}", text);
      return false;
    }
    return place(json(v)) != nullptr;
  }
  bool string(json::string_t& v) { return place(json(std::move(v))) != nullptr; }
  bool binary(json::binary_t&) {
    error = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) { return open(json::object(), true); }
  bool start_array(std::size_t) { return open(json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Runs before the value of each member: records a repeat, points slot_ at the member and leaves
  // the value to the next place(). In {"a":[5,{"x":1,"x":2}]} the second "x" is filed under
  // "/a/1".
  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) {
      auto& keys = repeated_[pointer_to(stack_.size() - 1)];
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    // An existing member is overwritten by the value that follows: the last
    // of repeated keys is the one kept.
    slot_ = &(*top.container)[k];
    // The steps above still read k, so it is moved from only here; pointer_to needs the name while
    // the member's value is open.
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  struct Frame {
    json* container;
    bool object;
    std::unordered_set<std::string> keys;  // objects: every key seen so far
    std::string key;                       // objects: the key of the member being read
    std::size_t count = 0;                 // arrays: elements so far
  };

  // Stores a scalar or an empty container where the parser stands: as the root, at the end of the
  // open array, or in the slot chosen by key(). The address returned is what open() keeps as the
  // new frame's container.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (!top.object) {
      top.container->push_back(std::move(v));
      ++top.count;
      return &top.container->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(json&& empty, bool object) {
    // Checked before anything is stored: 512 containers may be open at once, and the 513th is
    // refused.
    if (stack_.size() >= JsonDocument::kMaxDepth) {
      error = fmt::format("nesting deeper than {} levels", JsonDocument::kMaxDepth);
      return false;
    }
    // A container element of an array stays in place while it is open: the
    // array only grows again after it has been closed.
    json* at = place(std::move(empty));
    stack_.push_back(Frame{at, object, {}, {}, 0});
    return true;
  }

  // slot_ may still point into the closed container, but inside an object the parser's next event
  // is a key, which sets it anew, or the end.
  bool close() {
    stack_.pop_back();
    return true;
  }

  // The JSON pointer of the container open at `depth`.
  std::string pointer_to(std::size_t depth) const {
    json::json_pointer p;
    // An array's count already includes the element being read, so the index of that element is
    // count - 1.
    for (std::size_t i = 0; i < depth; ++i) {
      if (stack_[i].object)
        p /= stack_[i].key;
      else
        p /= stack_[i].count - 1;
    }
    return p.to_string();
  }

  json& root_;
  std::map<std::string, std::vector<std::string>>& repeated_;
  std::vector<Frame> stack_;
  json* slot_ = nullptr;
};

std::string length_expectation(const RecordForm& form) {
  if (form.min_elements == form.max_elements) return fmt::format("{} with {} elements", form.name, form.max_elements);
  if (form.min_elements == 0) return fmt::format("{} with at most {} elements", form.name, form.max_elements);
  return fmt::format("{} with {} to {} elements", form.name, form.min_elements, form.max_elements);
}

}  // namespace

bool JsonNode::repeats(const std::string& key) const {
  if (doc_->repeated_.empty() || !value_->is_object()) return false;
  auto it = doc_->repeated_.find(where_.to_string());
  if (it == doc_->repeated_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), key) != it->second.end();
}

JsonNode JsonNode::member(const std::string& key) const { return JsonNode(doc_, &value_->at(key), where_ / key); }

JsonNode JsonNode::element(std::size_t index) const { return JsonNode(doc_, &value_->at(index), where_ / index); }

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
  // The library would skip this mark silently, so it has to be refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte order mark is not JSON");
  JsonDocument doc;
  Builder builder(doc.value_, doc.repeated_);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error.empty() ? "unreadable JSON" : builder.error);
  return doc;
}

// Nodes hold const pointers, so the constness is cast away to move from the value; the given node
// stays usable and reads as null afterwards.
nlohmann::json JsonDocument::take(const JsonNode& node) {
  auto& at = const_cast<json&>(*node.value_);
  json out = std::move(at);
  at = nullptr;
  return out;
}

Result<RecordFields> read_record(const JsonNode& node, const RecordForm& form) {
  const json& v = node.json();
  RecordFields fields(form.fields.size());
  if (v.is_object()) {
    for (std::size_t i = 0; i < form.fields.size(); ++i) {
      const std::string name(form.fields[i]);
      // An absent field stays empty, while one written as null is filled with a node holding null,
      // so callers can tell the two apart.
      if (!v.contains(name)) continue;
      if (node.repeats(name)) return fail(fmt::format("duplicate field `{}`", name));
      fields[i] = node.member(name);
    }
    return fields;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    // The form must keep max_elements within its number of fields, because that number sizes
    // `fields`, which is indexed below.
    if (n < form.min_elements || n > form.max_elements)
      return fail(fmt::format("invalid length {}, expected {}", n, length_expectation(form)));
    for (std::size_t i = 0; i < n; ++i) fields[i] = node.element(i);
    return fields;
  }
  return fail(invalid_type(v, form.name));
}

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      // compact_json does not throw on invalid UTF-8, as a plain dump() would.
      return "string " + compact_json(value);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

// No conversion takes place: the number 5 fails with "invalid type: integer `5`, expected a
// string".
Result<std::string> read_string(const JsonNode& node) {
  if (!node.json().is_string()) return fail(invalid_type(node.json(), "a string"));
  return node.json().get<std::string>();
}

Result<bool> read_bool(const JsonNode& node) {
  if (!node.json().is_boolean()) return fail(invalid_type(node.json(), "a boolean"));
  return node.json().get<bool>();
}

}  // namespace pelorin
