#pragma once
// Orderly shutdown for the stand-in servers: TERM, INT and HUP are blocked in
// every thread and taken by one watcher thread, which then calls on_stop.
#include <atomic>
#include <functional>
#include <thread>

namespace pelorin::standin {

// Call in main before any thread is started, so that all threads inherit
// the blocked mask.
void block_stop_signals();

class StopWatcher {
 public:
  // on_stop runs once, on the watcher thread, when a stop signal arrives or
  // when still_wanted() (asked about four times a second) turns false.
  StopWatcher(std::function<void()> on_stop, std::function<bool()> still_wanted);
  ~StopWatcher();  // ends the watcher without calling on_stop
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace pelorin::standin
