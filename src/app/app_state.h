#pragma once
// The small block of mutable state that operations, the status snapshot, the
// settings save and the exit clean-up share. Each field has its own lock,
// held only to copy, test-and-set or replace the value.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/guarded.h"

namespace pelorin {

struct AppState {
  Guarded<std::optional<std::chrono::steady_clock::time_point>> start_requested_at;
  Guarded<std::optional<std::string>> busy_op;
  Guarded<std::optional<std::string>> last_error;
  std::atomic<bool> exit_cleanup_done{false};
};

}  // namespace pelorin
