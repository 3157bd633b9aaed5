#pragma once
// The YAML files the control tool writes (deployment records, the server's
// config.yaml), read within bounds: a file larger than its reader allows is
// never read whole, and the YAML reader stops at a nesting depth no real file
// reaches.
#include <cstddef>
#include <filesystem>

#include "common/result.h"
#include "common/yaml_tree.h"

namespace pelorin {

// The tree of the regular file at `path` (symbolic links followed) when it
// holds at most `max_bytes` of YAML; otherwise why not. A file that is there
// but cannot be read (too large, a read error, not UTF-8, not YAML, nested too
// deep) is also said on standard error, once until its reason changes, so a
// record read at every status poll does not repeat itself.
Result<yaml::Tree> read_yaml_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace pelorin
