#include "platform/event_queue.h"

#include <string_view>

#include "common/json_text.h"
#include "common/text.h"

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

// Appends `text` (valid UTF-8) as the body of a single-quoted script string
// made of ASCII alone: quotes, backslashes, control characters and every
// character beyond ASCII are escaped, the rest is copied in runs. A script
// with one character beyond ASCII would reach the page as a string of twice
// the size, and a flood's lines often carry one (progress bars, marks).
void append_quoted_body(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex4 = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
  };
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') continue;
    out.append(text, run, i - run);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      // An invalid byte (never in the launcher's own JSON) goes as U+FFFD.
      auto [code, length] = code_point_at(text, i);
      if (length == 0) {
        code = 0xfffd;
        length = 1;
      }
      i += length - 1;
      if (code >= 0x10000) {
        code -= 0x10000;
        hex4(0xd800 | (code >> 10));
        hex4(0xdc00 | (code & 0x3ff));
      } else {
        hex4(code);
      }
    }
    run = i + 1;
  }
  if (run < text.size()) out.append(text, run);
}

}  // namespace

std::string dispatch_batch_script(const std::vector<const QueuedEvent*>& events, std::string_view ack_url) {
  // The events travel as one JSON text that the page parses in one call:
  // a script of thousands of calls with object literals costs the page far
  // more to compile than the calls themselves take to run.
  std::size_t size = 160;
  for (const QueuedEvent* e : events) size += e->event.size() + e->payload_json.size() + 8;
  std::string script;
  script.reserve(size + size / 8);
  // The acknowledgement goes first, so the shell makes the next batch while
  // the page dispatches this one; at most that one waits in the page.
  script += "fetch('";
  append_quoted_body(script, ack_url);
  script += "',{method:'POST'}).catch(function(){});(function(d){if(!d)return;var b=JSON.parse('[";
  // A flood is thousands of events of one name: its JSON is made once.
  const std::string* last_name = nullptr;
  std::string name_json;
  bool first = true;
  for (const QueuedEvent* e : events) {
    if (!first) script += ',';
    first = false;
    if (!last_name || *last_name != e->event) {
      name_json.clear();
      append_quoted_body(name_json, json_string(e->event));
      last_name = &e->event;
    }
    script += name_json;
    script += ',';
    append_quoted_body(script, e->payload_json);
  }
  script += "]');for(var i=0;i<b.length;i+=2)d(b[i],b[i+1]);})(window.__pelorinDispatch);void 0";
  return script;
}

}  // namespace pelorin
