#pragma once
// Small file helpers shared by the stand-ins.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.h"

namespace pelorin::standin {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& p);

// Writes through a temporary sibling and renames it over the target, so a
// reader sees either the old or the whole new content. Creates the parent.
Status_ write_atomic(const std::filesystem::path& p, std::string_view content, unsigned mode = 0644);

// Appends with one write(2) on an O_APPEND descriptor, so lines written by
// several processes never interleave. Creates the parent.
Status_ append_text(const std::filesystem::path& p, std::string_view text);

// Local time as "YYYY-MM-DD HH:MM:SS,mmm", the stamp of the server log.
std::string log_stamp();

// One line of an instance's log (logs/pelorin.log under the instance
// directory): "[stamp] LEVEL logger (file:line) message". Creates the logs
// folder when missing but never the instance directory; failures are ignored.
void append_instance_log(const std::filesystem::path& instance_dir, std::string_view level, std::string_view logger,
                         std::string_view location, std::string_view message);

std::filesystem::path instance_log_path(const std::filesystem::path& instance_dir);

}  // namespace pelorin::standin
