#include "platform/event_queue.h"

#include <locale.h>
#include <cmath>
#include <cstdlib>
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

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over JSON text that checks it as it copies it.
class AsciiJsonWriter {
 public:
  AsciiJsonWriter(std::string& out, std::string_view in) : out_(out), in_(in) {}

  bool write() {
    // A byte order mark before the value is allowed and dropped.
    if (in_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose, End };
    Want want = Want::Value;
    std::string open;  // '[' or '{' for each container not yet closed
    const auto after_value = [&] { want = open.empty() ? Want::End : Want::CommaOrClose; };
    const auto close = [&](char c) {
      out_ += c;
      open.pop_back();
      ++i_;
      after_value();
    };
    for (;;) {
      while (i_ < in_.size() && is_json_space(in_[i_])) ++i_;
      if (i_ == in_.size()) return want == Want::End;
      const char c = in_[i_];
      switch (want) {
        case Want::ValueOrClose:
          if (c == ']') {
            close(c);
            break;
          }
          [[fallthrough]];
        case Want::Value:
          if (c == '[' || c == '{') {
            out_ += c;
            open += c;
            ++i_;
            want = c == '[' ? Want::ValueOrClose : Want::KeyOrClose;
          } else {
            if (!scalar()) return false;
            after_value();
          }
          break;
        case Want::KeyOrClose:
          if (c == '}') {
            close(c);
            break;
          }
          [[fallthrough]];
        case Want::Key:
          if (c != '"' || !string()) return false;
          want = Want::Colon;
          break;
        case Want::Colon:
          if (c != ':') return false;
          out_ += c;
          ++i_;
          want = Want::Value;
          break;
        case Want::CommaOrClose:
          if (c == ',') {
            out_ += c;
            ++i_;
            want = open.back() == '[' ? Want::Value : Want::Key;
          } else if (c == (open.back() == '[' ? ']' : '}')) {
            close(c);
          } else {
            return false;
          }
          break;
        case Want::End:
          return false;
      }
    }
  }

 private:
  bool scalar() {
    const char c = in_[i_];
    if (c == '"') return string();
    if (c == '-' || is_digit(c)) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (in_.substr(i_).starts_with(word)) {
        out_ += word;
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  // A string, its characters beyond ASCII written as escapes (a pair of
  // them beyond U+FFFF).
  bool string() {
    out_ += '"';
    ++i_;
    std::size_t run = i_;
    const auto flush = [&] { out_.append(in_, run, i_ - run); };
    while (i_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[i_]);
      if (c == '"') {
        flush();
        out_ += '"';
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      flush();
      auto [code, length] = code_point_at(in_, i_);
      if (length == 0) return false;
      if (code >= 0x10000) {
        code -= 0x10000;
        append_u_escape(out_, 0xd800 | (code >> 10));
        append_u_escape(out_, 0xdc00 | (code & 0x3ff));
      } else {
        append_u_escape(out_, code);
      }
      i_ += length;
      run = i_;
    }
    return false;
  }

  // An escape inside a string, copied as it is once checked: a surrogate
  // must come as a high one followed by a low one.
  bool escape() {
    if (i_ + 1 >= in_.size()) return false;
    const char e = in_[i_ + 1];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      i_ += 2;
      return true;
    }
    const int unit = u_escape(i_);
    if (unit < 0 || (unit >= 0xdc00 && unit <= 0xdfff)) return false;
    i_ += 6;
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const int low = u_escape(i_);
      if (low < 0xdc00 || low > 0xdfff) return false;
      i_ += 6;
    }
    return true;
  }

  // The unit of a \uXXXX escape at `at`, or -1.
  int u_escape(std::size_t at) const {
    if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int digit = hex_value(in_[k]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  bool number() {
    const std::size_t start = i_;
    const auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < in_.size() && is_digit(in_[i_])) ++i_;
      return i_ > from;
    };
    if (in_[i_] == '-') ++i_;
    if (i_ < in_.size() && in_[i_] == '0')
      ++i_;
    else if (!digits())
      return false;
    bool plain = true;  // no fraction, no exponent
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
      plain = false;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (!digits()) return false;
      plain = false;
    }
    const std::string_view token = in_.substr(start, i_ - start);
    // A number too large for a double is refused, as the launcher's JSON
    // reader refuses it; short integers cannot be.
    if (!plain || token.size() > 18) {
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
      const std::string text(token);
      if (!std::isfinite(strtod_l(text.c_str(), nullptr, c_locale))) return false;
    }
    out_ += token;
    return true;
  }

  std::string& out_;
  std::string_view in_;
  std::size_t i_ = 0;
};

}  // namespace

bool append_ascii_json(std::string& out, std::string_view json) {
  const std::size_t mark = out.size();
  if (AsciiJsonWriter(out, json).write()) return true;
  out.resize(mark);
  return false;
}

std::string event_batch_json(const std::vector<const QueuedEvent*>& events) {
  std::size_t size = 32;
  for (const QueuedEvent* e : events) size += e->event.size() + e->payload_json.size() + 8;
  std::string batch;
  batch.reserve(size);
  batch += '[';
  // A flood is thousands of events of one name: its JSON is made once.
  const std::string* last_name = nullptr;
  std::string name_json;
  bool first = true;
  for (const QueuedEvent* e : events) {
    if (!first) batch += ',';
    first = false;
    if (!last_name || *last_name != e->event) {
      name_json.clear();
      (void)append_ascii_json(name_json, json_string(e->event));
      last_name = &e->event;
    }
    batch += name_json;
    batch += ',';
    batch += e->payload_json;
  }
  batch += ']';
  return batch;
}

std::string dispatch_batch_script(const std::vector<const QueuedEvent*>& events) {
  // The events travel as the one argument of a call that the page's engine
  // reads as data, without compiling it: a script with its events in a
  // string literal would be read twice (the literal, then its JSON), and
  // one with thousands of object literals costs far more to compile.
  return "__pelorinBatch(" + event_batch_json(events) + ")";
}

}  // namespace pelorin
