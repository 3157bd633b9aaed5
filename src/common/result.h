#pragma once
// Failures are values: every step returns its result or a human-readable text.
#include <expected>
#include <string>
#include <utility>

namespace pelorin {

// std::expected with the error as text, which no caller may drop unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;
  Result(const std::expected<T, std::string>& other) : std::expected<T, std::string>(other) {}
  Result(std::expected<T, std::string>&& other) : std::expected<T, std::string>(std::move(other)) {}

  // Spelled out: the library's comparison of an expected with any value
  // would otherwise take a Result on the right as that value.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, std::string>&>(a) == static_cast<const std::expected<T, std::string>&>(b);
  }
};

// Success or an error text. Not called `Status`: Xlib, which the GTK shell
// includes, defines a macro of that name.
using Status_ = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace pelorin
