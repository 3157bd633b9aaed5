#pragma once
// The small block of mutable state that operations, the status snapshot, the
// settings save and the exit clean-up share. Each field has its own lock,
// held only to copy, test-and-set or replace the value.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace pelorin {

template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs fn(value&) under the lock; fn must not block.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppState {
  Guarded<std::optional<std::chrono::steady_clock::time_point>> start_requested_at;
  Guarded<std::optional<std::string>> busy_op;
  Guarded<std::optional<std::string>> last_error;
  std::atomic<bool> exit_cleanup_done{false};
};

}  // namespace pelorin
