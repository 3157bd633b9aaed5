#pragma once
// The one JSON document the control tool writes to its standard output.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelorin {

// What is kept of one text of the tool's: a progress line, an error message.
// Real ones are far shorter; a tool that writes an endless one must not make
// every event, the tail, the error text and each status snapshot that
// carries it grow with it.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;
// Ends a text that was cut.
inline constexpr std::string_view kCutMark = " \u2026 [line cut]";

// `kept`, the start of a longer text, marked as cut: without its trailing
// white space and followed by kCutMark.
std::string mark_cut(std::string_view kept);
// `text` as it is when it holds at most kMaxLineBytes; otherwise its first
// kMaxLineBytes at most (never part of a UTF-8 sequence), marked as cut.
std::string cut_line(std::string text);

// The run's result from what the runner collected. The tool's error message
// is cut to kMaxLineBytes like each line of the tail.
Result<nlohmann::json> parse_envelope(std::string_view output, std::optional<std::int32_t> exit_code,
                                      const std::vector<std::string>& tail);

// The step named by the last failed envelope; taking it leaves it empty.
std::optional<std::string> take_failed_step();

}  // namespace pelorin
