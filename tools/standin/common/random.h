#pragma once
#include <cstddef>
#include <string>

#include "common/outcome.h"

namespace pelorin::standin {

// `bytes` bytes from the system's random source as lower-case hexadecimal.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace pelorin::standin
