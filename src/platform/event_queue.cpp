#include "platform/event_queue.h"

#include <locale.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/text.h"

namespace pelorin {

bool EventQueue::full() const { return events_ > 0 && (events_ >= max_events_ || batch_.size() >= max_bytes_); }

bool EventQueue::begin_entry(std::unique_lock<std::mutex>& lock, std::string_view event, bool may_wait,
                             std::size_t* mark) {
  if (may_wait) room_.wait(lock, [&] { return closed_ || !full(); });
  if (closed_) return false;
  if (mark) *mark = batch_.size();
  if (events_ == 0) {
    // The next batch is about as large as the last: room for it at once
    // instead of growing (and copying) the text step by step.
    batch_.clear();
    batch_.reserve(std::min(last_batch_ + last_batch_ / 8, max_bytes_ + max_bytes_ / 8) + 256);
    batch_ += '[';
  } else {
    batch_ += ',';
  }
  append_ascii_json_string(batch_, event);
  batch_ += ',';
  return true;
}

EventQueue::Pushed EventQueue::end_entry() {
  ++events_;
  if (stage_ != Stage::Idle) return Pushed::Queued;
  stage_ = Stage::Scheduled;
  return Pushed::Schedule;
}

EventQueue::Pushed EventQueue::push(std::string_view event, std::string_view payload_json, bool may_wait) {
  std::unique_lock lock(mutex_);
  // The batch as it was, should the payload be refused (taken after any
  // wait for room, since the main loop may take the batch meanwhile).
  std::size_t mark = 0;
  if (!begin_entry(lock, event, may_wait, &mark)) return Pushed::Dropped;
  if (!append_ascii_json(batch_, payload_json)) {
    batch_.resize(mark);
    return Pushed::NotJson;
  }
  return end_entry();
}

EventQueue::Pushed EventQueue::push_texts(std::string_view event, TextMembers members, bool may_wait) {
  std::unique_lock lock(mutex_);
  if (!begin_entry(lock, event, may_wait)) return Pushed::Dropped;
  char sep = '{';
  for (const auto& [key, text] : members) {
    batch_ += sep;
    append_ascii_json_string(batch_, key);
    batch_ += ':';
    append_ascii_json_string(batch_, text);
    sep = ',';
  }
  batch_ += members.size() == 0 ? "{}" : "}";
  return end_entry();
}

EventBatch EventQueue::take() {
  EventBatch batch;
  {
    std::lock_guard lock(mutex_);
    if (events_ > 0) {
      batch_ += ']';
      batch.json.swap(batch_);
      batch.events = std::exchange(events_, 0);
      last_batch_ = batch.json.size();
    }
    stage_ = batch.events == 0 ? Stage::Idle : Stage::Delivering;
  }
  room_.notify_all();
  return batch;
}

bool EventQueue::delivered() {
  std::lock_guard lock(mutex_);
  if (events_ == 0 || closed_) {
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
    batch_ = std::string();
    events_ = 0;
  }
  room_.notify_all();
}

std::size_t EventQueue::pending() const {
  std::lock_guard lock(mutex_);
  return events_;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
}

// A character beyond ASCII as an escape; a pair of them beyond U+FFFF.
void append_code_point_escape(std::string& out, char32_t code) {
  if (code >= 0x10000) {
    code -= 0x10000;
    append_u_escape(out, 0xd800 | (code >> 10));
    append_u_escape(out, 0xdc00 | (code & 0x3ff));
  } else {
    append_u_escape(out, code);
  }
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
      const auto [code, length] = code_point_at(in_, i_);
      if (length == 0) return false;
      append_code_point_escape(out_, code);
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

void append_ascii_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // the start of the bytes not yet written
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text, run, i - run);
    if (c < 0x80) {
      out += '\\';
      switch (c) {
        case '"':
        case '\\':
          out += static_cast<char>(c);
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out.pop_back();
          append_u_escape(out, c);
      }
      ++i;
    } else {
      const auto [code, length] = code_point_at(text, i);
      append_code_point_escape(out, length == 0 ? U'\ufffd' : code);
      i += std::max<std::size_t>(length, 1);
    }
    run = i;
  }
  out.append(text, run);
  out += '"';
}

std::string dispatch_batch_script(const EventBatch& batch) {
  // The events travel as the one argument of a call that the page's engine
  // reads as data, without compiling it: a script with its events in a
  // string literal would be read twice (the literal, then its JSON), and
  // one with thousands of object literals costs far more to compile.
  return "__pelorinBatch(" + (batch.json.empty() ? std::string("[]") : batch.json) + ")";
}

}  // namespace pelorin
