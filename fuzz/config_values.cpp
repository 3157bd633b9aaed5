// The server's config.yaml as the settings view reads it, and the YAML tree
// underneath every YAML reader.
#include <cstdint>
#include <string>

#include "app/get_settings.h"
#include "check.h"
#include "common/yaml_tree.h"
#include "instance/deployment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace yaml = pelorin::yaml;

  const auto tree = yaml::parse(text);
  if (tree) {
    // Every reference stays inside the tree; mappings hold whole pairs.
    for (yaml::NodeId id = 0; id < tree->size(); ++id) {
      const yaml::Node& node = (*tree)[id];
      for (const yaml::NodeId child : node.children) FUZZ_CHECK(child < tree->size());
      if (node.kind == yaml::Kind::Mapping) FUZZ_CHECK(node.children.size() % 2 == 0);
      if (node.kind == yaml::Kind::Scalar || node.kind == yaml::Kind::Null) FUZZ_CHECK(node.children.empty());
      if (node.kind == yaml::Kind::Null) FUZZ_CHECK(node.tag.empty() && node.text.empty());
    }
    for (const yaml::NodeId root : tree->documents()) FUZZ_CHECK(root < tree->size());
    FUZZ_CHECK(tree->size() <= yaml::kMaxNodes);
  } else {
    FUZZ_CHECK(!tree.error().empty());  // a refusal always says why
  }

  const auto values = pelorin::config_values(text);
  // A document is there exactly when the stream parses with at most one.
  FUZZ_CHECK(values.has_value() == (tree && tree->documents().size() <= 1));
  FUZZ_CHECK(pelorin::config_values(text) == values);
  if (values) {
    FUZZ_CHECK(values->is_object() && values->size() == pelorin::kSettableKeys.size());
    for (const auto key : pelorin::kSettableKeys) FUZZ_CHECK(values->contains(std::string(key)));
    (void)values->dump();  // every value is JSON that can be written
  }
  // A readable deployment record is one document, which this reader takes too.
  if (pelorin::parse_deployment(text)) FUZZ_CHECK(values.has_value());
  return 0;
}
