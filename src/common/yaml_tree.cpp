/*
 * Reads YAML text into a tree whose nodes sit in one flat vector, with children and document roots
 * held as indices into it. The parse loop pulls libyaml events one at a time and hands each to a
 * Builder, which stores nodes, links them to the innermost open collection and remembers anchors.
 * The first refusal or syntax error ends the loop, and the partial tree is dropped with the
 * Builder. Key lookup in a finished tree and the reading of integers and ports from scalar text
 * are separate steps for callers to apply afterwards.
 */
#include "common/yaml_tree.h"

#include <yaml.h>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <memory>

#include "common/text.h"

namespace pelorin::yaml {

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// The digits are a view into the caller's text and live only as long as it does. Prefix and sign
// exclude each other: "-0x1F" loses its sign, and the "x" left in "0x1F" then fails the digit
// check.
std::optional<IntegerText> split_integer(std::string_view text) {
  IntegerText out;
  if (text.starts_with("0x")) {
    out.base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    out.base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with('+') || text.starts_with('-')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare "0x", "0o", "+" or "-" ends here, as does an empty text.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // A character that is no hex digit becomes 99, above every base, so one comparison refuses
    // both foreign characters and digits too large for the base, such as the 8 in "0o18".
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
    if (digit >= out.base) return std::nullopt;
  }
  out.digits = text;
  return out;
}

std::optional<std::uint16_t> port_from_text(std::string_view text) {
  const std::optional<IntegerText> integer = split_integer(text);
  if (!integer) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = integer->digits.data() + integer->digits.size();
  const auto [stop, ec] = std::from_chars(integer->digits.data(), end, value, integer->base);
  // A number too big for 32 bits is reported through ec, so it cannot wrap into the port range.
  // "0x1F90" gives 8080, while "65536" converts and then fails the range check.
  if (ec != std::errc() || stop != end || value > 65535) return std::nullopt;
  // "-0" is still port 0, but "-80" is none.
  if (integer->negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<NodeId> Tree::find(NodeId id, std::string_view key) const {
  const Node& map = nodes_[id];
  if (map.kind != Kind::Mapping) return std::nullopt;
  // Keys sit at even positions, each followed by its value. Comparing i + 1 with the size also
  // keeps an empty mapping from underflowing.
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const Node& k = nodes_[map.children[i]];
    if (k.kind == Kind::Scalar && k.text == key) return map.children[i + 1];
  }
  return std::nullopt;
}

// Turns libyaml's event stream into a Tree. Collections still open sit on a
// stack of their own, so deep nesting never costs the call stack; the stack
// ends at kMaxDepth. A false return leaves the reason in `error()`.
class Builder {
 public:
  bool on(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        Node node;
        // A written tag wins over the content: "!!str null" stays a scalar with its text. Only an
        // untagged plain scalar can become Null, so a quoted "null" is text too.
        if (s.tag) {
          node.kind = Kind::Scalar;
          node.tag = reinterpret_cast<const char*>(s.tag);
        } else if (s.style == YAML_PLAIN_SCALAR_STYLE) {
          node.kind = is_null_text(text) ? Kind::Null : Kind::Scalar;
          if (node.kind == Kind::Scalar) node.tag = kPlainTag;
        } else {
          node.kind = Kind::Scalar;
          node.tag = kQuotedTag;
        }
        if (node.kind == Kind::Scalar) node.text = std::move(text);
        return add(e, std::move(node), s.anchor, false);
      }
      case YAML_SEQUENCE_START_EVENT:
        return add(e, collection(Kind::Sequence, e.data.sequence_start.tag), e.data.sequence_start.anchor, true);
      case YAML_MAPPING_START_EVENT:
        return add(e, collection(Kind::Mapping, e.data.mapping_start.tag), e.data.mapping_start.anchor, true);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (open_.empty()) return refuse(e, "the end of a collection that never began");
        open_.pop_back();
        return true;
      case YAML_ALIAS_EVENT: {
        const auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (it == anchors_.end()) return refuse(e, "an alias to an anchor not defined before it");
        // The parent receives the anchored node's own id. No node is added, so aliases do not
        // count toward kMaxNodes.
        return attach(it->second);
      }
      case YAML_DOCUMENT_START_EVENT:
        // Anchors do not reach across documents.
        anchors_.clear();
        return true;
      default:
        return true;
    }
  }

  // Leaves the Builder without its tree, so it is called once, after the stream has ended.
  Tree take() { return std::move(tree_); }
  const std::string& error() const { return error_; }

 private:
  bool refuse(const yaml_event_t& e, std::string_view what) {
    // libyaml counts lines and columns from zero.
    error_ = fmt::format("line {}, column {}: {}", e.start_mark.line + 1, e.start_mark.column + 1, what);
    return false;
  }

  static Node collection(Kind kind, const yaml_char_t* tag) {
    Node node;
    node.kind = kind;
    node.tag = tag ? std::string(reinterpret_cast<const char*>(tag)) : std::string(kPlainTag);
    return node;
  }

  bool add(const yaml_event_t& e, Node node, const yaml_char_t* anchor, bool opens) {
    // The size before the push is the index the new node will have.
    const NodeId id = tree_.nodes_.size();
    if (id >= kMaxNodes) return refuse(e, fmt::format("more than {} nodes", kMaxNodes));
    // With 256 collections open the next one is refused, while a scalar at that depth still passes
    // because it opens nothing.
    if (opens && open_.size() >= kMaxDepth)
      return refuse(e, fmt::format("collections nested deeper than {} levels", kMaxDepth));
    tree_.nodes_.push_back(std::move(node));
    // The anchor is known from here on, so an alias inside the node itself
    // refers back to it.
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = id;
    if (!attach(id)) return false;
    // This must follow attach(), or the collection would become its own child instead of its
    // parent's.
    if (opens) open_.push_back(id);
    return true;
  }

  bool attach(NodeId id) {
    if (open_.empty()) {
      tree_.documents_.push_back(id);
      return true;
    }
    // A mapping's keys and values arrive as separate nodes and are appended in turn, which gives
    // the pair layout that find() walks.
    tree_.nodes_[open_.back()].children.push_back(id);
    return true;
  }

  Tree tree_;
  std::vector<NodeId> open_;
  std::map<std::string, NodeId> anchors_;
  std::string error_;
};

namespace {

// libyaml's own account of why it stopped.
std::string parser_error(const yaml_parser_t& parser) {
  const char* problem = parser.problem ? parser.problem : "not YAML";
  if (parser.error == YAML_MEMORY_ERROR) problem = "out of memory";
  return fmt::format("line {}, column {}: {}", parser.problem_mark.line + 1, parser.problem_mark.column + 1, problem);
}

}  // namespace

Result<Tree> parse(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return fail(fmt::format("larger than {} bytes", max_bytes));
  // The size check comes first, so this conversion and comparison never run over more than
  // max_bytes.
  if (lossy_utf8(text) != text) return fail("not valid UTF-8");
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return fail("out of memory");
  // Frees the parser on every return below. It is set up only after initialization has succeeded.
  const std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  // libyaml keeps a pointer to the input rather than a copy, so the text must stay alive until the
  // loop ends.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Builder builder;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) return fail(parser_error(parser));
    const bool ok = builder.on(event);
    // Read before yaml_event_delete(), which clears the event. The Builder has copied what it
    // keeps, so the event can go before the result is checked.
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (!ok) return fail(builder.error());
    if (end) return builder.take();
  }
}

}  // namespace pelorin::yaml
