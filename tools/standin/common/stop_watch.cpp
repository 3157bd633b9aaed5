/*
 * Hands TERM, INT and HUP to a single waiting thread through sigtimedwait; left unblocked, their
 * default action would end the process before on_stop could run.
 */
#include "common/stop_watch.h"

#include <signal.h>

#include <ctime>

namespace pelorin::standin {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed client socket must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

StopWatcher::StopWatcher(std::function<void()> on_stop, std::function<bool()> still_wanted) {
  thread_ = std::thread([this, on_stop = std::move(on_stop), still_wanted = std::move(still_wanted)] {
    sigset_t set = stop_set();
    timespec pause{0, 250'000'000};
    while (!done_.load()) {
      // The 250 ms timeout returns -1, which leads to the still_wanted check and lets the
      // destructor's join finish without a signal.
      int sig = sigtimedwait(&set, nullptr, &pause);
      if (done_.load()) return;
      if (sig > 0 || !still_wanted()) {
        on_stop();
        return;
      }
    }
  });
}

StopWatcher::~StopWatcher() {
  done_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelorin::standin
