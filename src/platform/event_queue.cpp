#include "platform/event_queue.h"

#include <string_view>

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

namespace {

// Appends `text` as the body of a single-quoted script string: quotes,
// backslashes and every character that may not stand raw in such a string
// are escaped; the rest is copied in runs.
void append_quoted_body(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool separator = c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8;
    if (c >= 0x20 && c != '\\' && c != '\'' && !separator) continue;
    out.append(text, run, i - run);
    if (separator) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    run = i + 1;
  }
  out.append(text, run);
}

}  // namespace

std::string dispatch_batch_script(const std::vector<const QueuedEvent*>& events) {
  // The events travel as one JSON text that the page parses in one call:
  // a script of thousands of calls with object literals costs the page far
  // more to compile than the calls themselves take to run.
  std::size_t size = 2;
  for (const QueuedEvent* e : events) size += e->event.size() + e->payload_json.size() + 8;
  std::string list;
  list.reserve(size);
  list += '[';
  // A flood is thousands of events of one name: its JSON is made once.
  const std::string* last_name = nullptr;
  std::string name_json;
  for (const QueuedEvent* e : events) {
    if (list.size() > 1) list += ',';
    if (!last_name || *last_name != e->event) {
      name_json = json_string(e->event);
      last_name = &e->event;
    }
    list += name_json;
    list += ',';
    list += e->payload_json;
  }
  list += ']';

  std::string script;
  script.reserve(list.size() + list.size() / 8 + 160);
  script += "(function(d){if(!d)return;var b=JSON.parse('";
  append_quoted_body(script, list);
  script += "');for(var i=0;i<b.length;i+=2)d(b[i],b[i+1]);})(window.__pelorinDispatch);void 0";
  return script;
}

}  // namespace pelorin
