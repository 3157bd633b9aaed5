#pragma once
// Failures are values: every step returns its result or a human-readable text.
#include <expected>
#include <string>

namespace pelorin {

template <class T>
using Result = std::expected<T, std::string>;

using Status_ = std::expected<void, std::string>;  // success or an error text

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace pelorin
