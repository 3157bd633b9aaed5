#pragma once
// The events on their way from the launcher's threads to the web views.
//
// Every event used to be its own main-loop job and its own script in the
// page, so a flood of progress lines meant one page render per line and a
// queue of scripts without bound. Here events wait in one queue; the main
// loop takes everything pending in one pass and hands it to the page as one
// batch (each event still dispatched on its own, in order), and the shell
// keeps only a couple of batches on their way to the page. The queue is
// bounded: a producer thread that finds it full waits for the main loop to
// take the pending events, which in turn slows the control tool's pipe down.
// Nothing is ever dropped while the queue is open.
//
// The main thread must never wait on itself, so its own events are always
// admitted; they are few (status answers, tray actions).
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

struct QueuedEvent {
  std::string target;  // a window label, or empty for every web view
  std::string event;
  std::string payload_json;  // one JSON value in ASCII alone (append_ascii_json)
};

class EventQueue {
 public:
  // Producers wait while `max_events` events or `max_bytes` bytes of payload
  // are pending; an event is always admitted into an empty queue, however
  // large.
  EventQueue(std::size_t max_events, std::size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

  // Adds an event. With `may_wait` a full queue makes the caller wait for
  // room. Returns true when the caller must schedule a pass of the main loop
  // (nothing is scheduled or being delivered yet); false otherwise, and
  // when the queue is closed (the event is then dropped: nobody will show it).
  bool push(QueuedEvent event, bool may_wait);

  // Main thread: takes every pending event, in order, as one batch; the
  // batch counts as being delivered until `delivered()`.
  std::vector<QueuedEvent> take();

  // Main thread: the batch taken last has reached the page. Returns true
  // when more events are pending and another pass must be scheduled.
  bool delivered();

  // No more deliveries (the application is ending): waiting producers are
  // released and later events dropped.
  void close();

  std::size_t pending() const;

 private:
  bool full() const;

  enum class Stage { Idle, Scheduled, Delivering };

  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::vector<QueuedEvent> events_;
  std::size_t bytes_ = 0;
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

// The events as one JSON list of names and payloads, in order: what the
// page's extension hands to window.__pelorinBatch. Every payload must come
// from append_ascii_json.
std::string event_batch_json(const std::vector<const QueuedEvent*>& events);

// The same as a script of one call of window.__pelorinBatch, for a page
// without the extension.
std::string dispatch_batch_script(const std::vector<const QueuedEvent*>& events);

}  // namespace pelorin
