#pragma once
// A small bounded channel: several producer threads hand items to one
// consumer, which blocks until the next item arrives or every producer has
// finished. A full channel makes producers wait, so a slow consumer slows the
// producers down instead of letting the queue grow. The consumer takes
// everything queued at once, so a flood of small items costs one hand-over
// per batch rather than one per item.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace pelorin {

template <class T>
class Channel {
 public:
  Channel(std::size_t capacity, int producers) : capacity_(capacity), producers_(producers) {}

  // Blocks while the channel is full. False once the consumer has gone: the
  // item is dropped and the producer should stop.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    const bool was_empty = items_.empty();
    items_.push_back(std::move(item));
    if (was_empty) not_empty_.notify_one();
    return true;
  }

  // Each producer calls this once when it has sent its last item.
  void finish() {
    std::lock_guard lock(mutex_);
    if (--producers_ == 0) not_empty_.notify_all();
  }

  // The next item; empty once every producer has finished and nothing is left.
  // Only one thread may receive.
  std::optional<T> receive() {
    if (taken_.empty()) {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return !items_.empty() || producers_ == 0; });
      if (items_.empty()) return std::nullopt;
      taken_.swap(items_);
      not_full_.notify_all();
    }
    T item = std::move(taken_.front());
    taken_.pop_front();
    return item;
  }

  // The consumer leaves: pending items are dropped and producers stop waiting.
  void close() {
    taken_.clear();
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  std::deque<T> taken_;  // the consumer's batch, touched by the consumer only
  std::size_t capacity_;
  int producers_;
  bool closed_ = false;
};

}  // namespace pelorin
