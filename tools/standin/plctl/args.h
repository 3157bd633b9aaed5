#pragma once
// Command-line parsing of the control-tool stand-in.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"

namespace pelorin::standin {

struct Args {
  std::string word;     // first word: "install", "sysconfig", ...
  std::string command;  // the whole command: "install", "sysconfig set", "autostart disable"
  std::map<std::string, std::string, std::less<>> values;  // "--dir" -> text
  std::set<std::string, std::less<>> flags;                // "--yes"
  std::vector<std::string> positionals;

  bool flag(std::string_view name) const { return flags.contains(name); }
  const std::string* value(std::string_view name) const;
  // The name the test switches use: the first word, or for dry runs
  // "upgrade-dry-run" and "migrate-dry-run".
  std::string switch_name() const;
};

// Parses the arguments after the program name. The last two must be
// "--output" "json". Errors are usage texts.
Result<Args> parse_args(const std::vector<std::string>& args);

// A port given on the command line: decimal digits only, 1 to 65535.
Result<std::uint16_t> parse_port(std::string_view text, std::string_view option);

}  // namespace pelorin::standin
