#pragma once
// The one JSON document the control tool writes to its standard output.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelorin {

Result<nlohmann::json> parse_envelope(std::string_view output, std::optional<std::int32_t> exit_code,
                                      const std::vector<std::string>& tail);

// The step named by the last failed envelope; taking it leaves it empty.
std::optional<std::string> take_failed_step();

}  // namespace pelorin
