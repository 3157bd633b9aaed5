#include "platform/event_queue.h"

#include "common/json_text.h"

namespace pelorin {

bool EventQueue::full() const { return !events_.empty() && (events_.size() >= max_events_ || bytes_ >= max_bytes_); }

bool EventQueue::push(QueuedEvent event, bool may_wait) {
  std::unique_lock lock(mutex_);
  if (may_wait) room_.wait(lock, [&] { return closed_ || !full(); });
  if (closed_) return false;
  bytes_ += event.payload_json.size();
  events_.push_back(std::move(event));
  if (stage_ != Stage::Idle) return false;
  stage_ = Stage::Scheduled;
  return true;
}

std::vector<QueuedEvent> EventQueue::take() {
  std::vector<QueuedEvent> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(events_);
    bytes_ = 0;
    stage_ = batch.empty() ? Stage::Idle : Stage::Delivering;
  }
  room_.notify_all();
  return batch;
}

bool EventQueue::delivered() {
  std::lock_guard lock(mutex_);
  if (events_.empty() || closed_) {
    stage_ = Stage::Idle;
    return false;
  }
  stage_ = Stage::Scheduled;
  return true;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    events_.clear();
    bytes_ = 0;
  }
  room_.notify_all();
}

std::size_t EventQueue::pending() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::string dispatch_batch_script(const std::vector<const QueuedEvent*>& events) {
  std::size_t size = 64;
  for (const QueuedEvent* e : events) size += e->event.size() + e->payload_json.size() + 8;
  std::string script;
  script.reserve(size);
  script += "(function(d){if(!d)return;";
  for (const QueuedEvent* e : events) {
    script += "d(";
    script += json_string(e->event);
    script += ',';
    script += e->payload_json;
    script += ");";
  }
  script += "})(window.__pelorinDispatch);void 0";
  return script;
}

}  // namespace pelorin
