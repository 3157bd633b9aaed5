#pragma once
// Writes a YAML tree back to text without changing the type of any value:
// strings that were quoted (or made with quoted_scalar) stay quoted, so
// "true" or "180" written as text read back as text.
#include <yaml-cpp/yaml.h>

#include <string>

namespace pelorin::standin {

// A text scalar that keeps its type when written.
YAML::Node quoted_scalar(const std::string& text);
// A scalar read from a plain literal: a number, true or false.
YAML::Node plain_scalar(const std::string& literal);

std::string yaml_text(const YAML::Node& root);

}  // namespace pelorin::standin
