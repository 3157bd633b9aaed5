#pragma once
// A YAML stream read into a small tree of nodes, for the few YAML files the
// launcher reads (written by the control tool, so outside input).
//
// The tree holds one node per node written in the text, and an alias is a
// reference to its anchored node, never a copy. A tree can therefore describe
// a huge expansion or even a cycle (an anchor that contains its own alias);
// whoever walks it bounds the walk.
//
// Parsing is not linear in the input: libyaml's scanner checks every open
// flow level at each token, so its cost grows with the square of the flow
// nesting depth (100,000 nested "[" take tens of seconds). The reader
// therefore refuses a text longer than its caller's bound before parsing, and
// stops at the first collection nested deeper than kMaxDepth as the events
// arrive; libyaml looks at most about a thousand characters ahead of the
// event it hands over, so it never gets far past that depth. It stops as well
// at the node after kMaxNodes, so a long flat list costs no more memory than
// that many nodes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelorin::yaml {

// Collections open at once, and nodes in a stream: far beyond any file the
// control tool writes.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxNodes = 100'000;
// The longest text read by default, far beyond any file the control tool writes.
inline constexpr std::size_t kMaxTextBytes = 1024 * 1024;

enum class Kind { Null, Scalar, Sequence, Mapping };

// The tag of a plain scalar or a collection written without a tag.
inline constexpr std::string_view kPlainTag = "?";
// The tag of a quoted or block scalar written without a tag: always text.
inline constexpr std::string_view kQuotedTag = "!";
// The prefix of the core schema's tags ("!!int" is this followed by "int").
inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

using NodeId = std::size_t;

struct Node {
  Kind kind = Kind::Null;
  // kPlainTag, kQuotedTag or the resolved tag written in the text; empty for
  // a null (an empty node or an untagged plain ~, null, Null, NULL).
  std::string tag;
  std::string text;  // a scalar's text
  // A sequence's items; a mapping's keys and values, alternating, in the
  // order written (a repeated key is kept as often as it is written).
  std::vector<NodeId> children;
};

class Tree {
 public:
  const Node& operator[](NodeId id) const { return nodes_[id]; }
  // The root of each document in the stream, in order.
  const std::vector<NodeId>& documents() const { return documents_; }
  std::size_t size() const { return nodes_.size(); }

  // The value of the first entry of mapping `id` whose key is a scalar with
  // the text `key`; none when `id` is not a mapping or holds no such key.
  std::optional<NodeId> find(NodeId id, std::string_view key) const;

 private:
  friend class Builder;
  std::vector<Node> nodes_;
  std::vector<NodeId> documents_;
};

// The stream in `text`, or the reason it cannot be read: longer than
// `max_bytes`, not valid UTF-8, not YAML (a syntax error or an alias to an
// anchor not defined before it), nested deeper than kMaxDepth or holding more
// than kMaxNodes nodes.
Result<Tree> parse(std::string_view text, std::size_t max_bytes = kMaxTextBytes);

// Whether `text` is one of the plain scalars that the core schema reads as null.
bool is_null_text(std::string_view text);

// A core-schema integer as written: decimal with an optional sign, 0o octal
// or 0x hexadecimal (never signed), split into its parts.
struct IntegerText {
  bool negative = false;
  int base = 10;
  std::string_view digits;  // at least one, each a digit of `base`
};
// The parts of `text`, or none when it is not written as such an integer.
std::optional<IntegerText> split_integer(std::string_view text);

// The core schema's integer in `text` when it is a port, 0 to 65535. Which
// tags may carry one is the caller's rule.
std::optional<std::uint16_t> port_from_text(std::string_view text);

}  // namespace pelorin::yaml
