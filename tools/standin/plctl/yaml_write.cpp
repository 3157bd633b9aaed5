/*
 * Writes a YAML tree as text by walking it recursively and choosing the style of each scalar from
 * its tag. quoted_scalar and plain_scalar build nodes whose tags lead emit to the right style, so
 * new values and loaded ones take the same path through yaml_text.
 */
#include "plctl/yaml_write.h"

namespace pelorin::standin {

namespace {

void emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out << YAML::Null;
      return;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      // yaml-cpp tags a quoted scalar "!" and a plain one "?". Quoting by tag keeps the text
      // "true" apart from the boolean true.
      if (tag == "!") {
        out << YAML::DoubleQuoted << n.Scalar();
      } else if (tag.empty() || tag == "?") {
        out << n.Scalar();
      } else {
        out << YAML::VerbatimTag(tag) << n.Scalar();
      }
      return;
    }
    case YAML::NodeType::Sequence:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : n) emit(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emit(out, kv.first);
        out << YAML::Value;
        emit(out, kv.second);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

YAML::Node quoted_scalar(const std::string& text) {
  YAML::Node n(text);
  // Without this tag emit would write the text 180 bare, and it would read back as a number.
  n.SetTag("!");
  return n;
}

YAML::Node plain_scalar(const std::string& literal) { return YAML::Load(literal); }

std::string yaml_text(const YAML::Node& root) {
  YAML::Emitter out;
  emit(out, root);
  return std::string(out.c_str()) + "\n";
}

}  // namespace pelorin::standin
