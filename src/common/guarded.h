#pragma once
#include <mutex>

namespace pelorin {

// A value behind its own mutex, held only to copy, test-and-set or replace.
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
  // Takes the value and leaves the default in its place.
  T take() {
    std::lock_guard lock(mutex_);
    T out = std::move(value_);
    value_ = T{};
    return out;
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

}  // namespace pelorin
