#pragma once
// Failures are values in the stand-ins too: a result or a readable text.
#include <expected>
#include <string>

namespace pelorin::standin {

template <class T>
using Result = std::expected<T, std::string>;

using Status_ = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace pelorin::standin
