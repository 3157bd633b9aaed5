#pragma once
// Waiting for the work already posted on the runtime's ordered lane.
#include <chrono>
#include <future>
#include <memory>

#include "app/runtime.h"

namespace pelorin::test {

// True once every task posted on the lane before the call has run (the lane
// runs them in order), false when that takes longer than `limit`.
inline bool drain_ordered_lane(std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  spawn_ordered([done] { done->set_value(); });
  return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace pelorin::test
