#pragma once
// The events on their way from the launcher's threads to the web views.
//
// Every event used to be its own main-loop job and its own script in the
// page, so a flood of progress lines meant one page render per line and a
// queue of scripts without bound. Here events wait in one queue; the main
// loop takes everything pending in one pass and hands it to the page as one
// batch (each event still dispatched on its own, in order), and the shell
// keeps only a couple of batches on their way to the page. Each event is
// written into the text of the pending batch as it comes, once, on the
// producer's thread; taking the batch hands that text over as it is. The queue is
// bounded: a producer thread that finds it full waits for the main loop to
// take the pending events, which in turn slows the control tool's pipe down.
// Nothing is ever dropped while the queue is open.
//
// The main thread must never wait on itself, so its own events are always
// admitted; they are few (status answers, tray actions).
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace pelorin {

// Members of an event's payload that are texts, in the order written.
using TextMembers = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The bounds of the queue in front of the main window's page: a flood of
// progress lines holds its producer back instead of piling up for a page that
// cannot keep up. A batch is at most this large; the page draws a flood a few
// times a second whatever the batches, so the bytes are kept small: each
// batch is copied several times on its way and read whole into the page's
// heap, and two may be on their way at once: the peak memory of a flood
// follows this figure (at 2 MiB a 200,000-line flood peaked about 18 MiB
// higher than at 1 MiB, for a time within the spread of the rounds).
inline constexpr std::size_t kPageQueueEvents = 16384;
inline constexpr std::size_t kPageQueueBytes = 1u << 20;

// Events taken from the queue together: the text the page's extension hands
// to window.__pelorinBatch, a JSON list of names and payloads in ASCII alone.
struct EventBatch {
  std::string json;  // empty when nothing was pending
  std::size_t events = 0;
};

class EventQueue {
 public:
  // Producers wait while `max_events` events or `max_bytes` bytes of batch
  // are pending; an event is always admitted into an empty queue, however
  // large.
  EventQueue(std::size_t max_events, std::size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

  enum class Pushed {
    Queued,    // added; a pass of the main loop is on its way
    Schedule,  // added; the caller must schedule a pass (nothing was scheduled or being delivered)
    Dropped,   // the queue is closed: nobody will show it
    NotJson,   // refused: the payload is not one JSON value
  };

  // Adds an event, written straight into the pending batch: the payload is
  // checked and written in ASCII in one pass (append_ascii_json). With
  // `may_wait` a full queue makes the caller wait for room.
  Pushed push(std::string_view event, std::string_view payload_json, bool may_wait);

  // The same for a payload that is an object of text members (UTF-8; bytes
  // that are not become U+FFFD): each text is written once, as an ASCII JSON
  // string, straight into the batch.
  Pushed push_texts(std::string_view event, TextMembers members, bool may_wait);

  // Main thread: takes every pending event, in order, as one batch; the
  // batch counts as being delivered until `delivered()`.
  EventBatch take();

  // Main thread: the batch taken last has reached the page. Returns true
  // when more events are pending and another pass must be scheduled.
  bool delivered();

  // No more deliveries (the application is ending): waiting producers are
  // released and later events dropped.
  void close();

  std::size_t pending() const;

 private:
  bool full() const;
  // Waits for room (with `may_wait`) and starts the next entry of the batch,
  // first noting in `mark` (when given) the batch's size before it; false
  // when the queue is closed. Called with the lock held.
  bool begin_entry(std::unique_lock<std::mutex>& lock, std::string_view event, bool may_wait,
                   std::size_t* mark = nullptr);
  Pushed end_entry();

  enum class Stage { Idle, Scheduled, Delivering };

  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::string batch_;  // "[name,payload,name,payload" while events are pending
  std::size_t events_ = 0;
  std::size_t last_batch_ = 0;  // the size of the batch taken last
  const std::size_t max_events_;
  const std::size_t max_bytes_;
  Stage stage_ = Stage::Idle;
  bool closed_ = false;
};

// Appends `json` to `out` when it is one JSON value, written in ASCII alone:
// every character beyond ASCII in its strings becomes a \u escape, and white
// space between tokens is dropped. Returns false, leaving `out` as it was,
// for anything else. A batch made of such text cannot do anything but hand
// over the values, and stays a string of one byte per character in the page.
bool append_ascii_json(std::string& out, std::string_view json);

// Appends `text` as a JSON string in ASCII alone: quotes, backslashes and
// control characters escaped, every character beyond ASCII a \u escape (a
// pair of them beyond U+FFFF), and bytes that are not UTF-8 U+FFFD.
void append_ascii_json_string(std::string& out, std::string_view text);

// The same batch as a script of one call of window.__pelorinBatch, for a
// page without the extension.
std::string dispatch_batch_script(const EventBatch& batch);

}  // namespace pelorin
