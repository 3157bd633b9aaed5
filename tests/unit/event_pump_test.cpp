// The event pump's deliveries to a page that takes batches on a channel of
// its own, when that channel breaks in the middle of a flood: the page here
// is a stand-in that reads the real socket and runs on this thread's main
// loop, and a producer thread floods the queue as the runner does.
#include "platform/gtk/event_pump.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gtk/page_extension/frames.h"

namespace pelorin::test {
namespace {

using Route = EventPump::Route;

// The numbered events of a batch's JSON list, ["n",0,"n",1,...].
std::vector<long> numbers_in(std::string_view json) {
  std::vector<long> out;
  EXPECT_TRUE(json.starts_with("[") && json.ends_with("]")) << json.substr(0, 40);
  json = json.substr(1, json.size() - 2);
  bool payload = false;
  while (!json.empty()) {
    const std::size_t comma = json.find(',');
    const std::string_view item = json.substr(0, comma);
    if (payload) out.push_back(std::stol(std::string(item)));
    payload = !payload;
    json = comma == std::string_view::npos ? std::string_view() : json.substr(comma + 1);
  }
  return out;
}

// Stands for the web engine: keeps the scripts it is given to run and the
// page ends of the channels it is given to hand over; writes on a channel as
// the engine's side does, or fails from a chosen write on.
struct FakeSide final : EventPump::PageSide {
  std::vector<std::string> scripts;
  std::vector<int> page_ends;  // owned by the Page below
  int writes = 0;
  int fail_from_write = -1;  // the first write that fails, none when negative

  void run_script(WebKitWebView*, const std::string& script) override { scripts.push_back(script); }
  bool hand_channel(WebKitWebView*, UniqueFd page_end) override {
    page_ends.push_back(page_end.release());
    return true;
  }
  ssize_t send(int fd, const msghdr& message) override {
    if (fail_from_write >= 0 && writes++ >= fail_from_write) {
      errno = EIO;
      return -1;
    }
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
  }
};

struct Taken {
  long number;
  Route route;
};

class EventPumpTest : public testing::Test {
 protected:
  static constexpr long kFlood = 200'000;

  EventPumpTest() {
    auto side = std::make_unique<FakeSide>();
    side_ = side.get();
    pump_ = std::make_unique<EventPump>(
        [this](WebKitWebView* view) -> std::optional<EventPump::Listener> {
          if (view != view_) return std::nullopt;
          return EventPump::Listener{.page_extension = true};
        },
        std::move(side));
    pump_->set_main_label("main");
  }

  ~EventPumpTest() override {
    // Releases a producer still waiting for room, and runs what the pump
    // left for the main loop before it goes.
    pump_->close();
    if (producer_.joinable()) producer_.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (page_end_ >= 0) ::close(page_end_);
    for (std::size_t i = ends_seen_; i < side_->page_ends.size(); ++i) ::close(side_->page_ends[i]);
    pump_.reset();
  }

  // A producer thread queues the events first..last-1 as a runner does:
  // waiting for room whenever the queue is full.
  void flood(long first, long last) {
    producer_ = std::thread([this, first, last] {
      for (long i = first; i < last; ++i) EXPECT_TRUE(pump_->queue("", "n", std::to_string(i), true).has_value());
      produced_ = true;
    });
  }

  // Runs the main loop and the page until `done` holds or `limit` passes;
  // whether it held.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      bool busy = false;
      for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) busy = true;
      busy |= serve_page();
      if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The page: reads its channel's frames, runs the scripts it was given, and
  // acknowledges each batch as the page extension and the panel do. What a
  // socket holds was written before any script queued since. False when it
  // had nothing to do.
  bool serve_page() {
    bool busy = false;
    if (side_->page_ends.size() > ends_seen_) {
      // A page loaded anew gets a channel of its own.
      if (page_end_ >= 0) ::close(page_end_);
      page_end_ = side_->page_ends[ends_seen_];
      ends_seen_ = side_->page_ends.size();
      reader_.emplace(64u << 20);
    }
    while (page_end_ >= 0) {
      const std::span<char> room = reader_->room();
      const ssize_t n = ::read(page_end_, room.data(), room.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      busy = true;
      if (n <= 0) {  // the shell closed its end
        close_page_end();
        break;
      }
      if (reader_->took(static_cast<std::size_t>(n)) != page_extension::FrameReader::Step::Frame) continue;
      take(numbers_in(std::string_view(reader_->text(), reader_->text_size())), Route::Channel);
      if (++frames_read_ == close_after_frames_) close_page_end();
    }
    while (scripts_run_ < side_->scripts.size()) {
      std::string_view script = side_->scripts[scripts_run_++];
      EXPECT_TRUE(script.starts_with("__pelorinBatch(") && script.ends_with(")"));
      script.remove_prefix(std::string_view("__pelorinBatch(").size());
      script.remove_suffix(1);
      take(numbers_in(script), Route::Script);
      busy = true;
    }
    return busy;
  }

  void take(const std::vector<long>& numbers, Route route) {
    for (long n : numbers) taken_.push_back({n, route});
    pump_->batch_taken(view_, route);
  }

  void close_page_end() {
    ::close(page_end_);
    page_end_ = -1;
  }

  bool got_all(long last) const { return produced_ && !taken_.empty() && taken_.back().number == last - 1; }

  // What the page took is in order and whole, but for one run of events that
  // were on their way on the channel as it broke, and the page took every
  // event after them as a script.
  void expect_all_but_what_was_on_the_channel(long first, long last) {
    ASSERT_FALSE(taken_.empty());
    EXPECT_EQ(taken_.front().number, first);
    std::size_t gaps = 0;
    long lost = 0;
    for (std::size_t i = 1; i < taken_.size(); ++i) {
      const long step = taken_[i].number - taken_[i - 1].number;
      ASSERT_GE(step, 1) << "out of order or twice at " << taken_[i].number;
      if (step > 1) {
        ++gaps;
        lost += step - 1;
        EXPECT_EQ(taken_[i - 1].route, Route::Channel);
        for (std::size_t j = i; j < taken_.size(); ++j)
          ASSERT_EQ(taken_[j].route, Route::Script) << "event " << taken_[j].number;
      }
    }
    EXPECT_EQ(taken_.back().number, last - 1);
    EXPECT_LE(gaps, 1u);
    // At most the two batches on their way, each at most the queue's bound.
    EXPECT_LE(lost, static_cast<long>(2 * kPageQueueEvents));
    EXPECT_EQ(taken_.front().route, Route::Channel);
    EXPECT_EQ(taken_.back().route, Route::Script);
  }

  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
  }

  int view_storage_ = 0;
  WebKitWebView* view_ = reinterpret_cast<WebKitWebView*>(&view_storage_);
  FakeSide* side_ = nullptr;
  std::unique_ptr<EventPump> pump_;
  std::thread producer_;
  std::atomic<bool> produced_{false};
  std::vector<Taken> taken_;
  std::size_t scripts_run_ = 0;
  std::size_t ends_seen_ = 0;
  int page_end_ = -1;
  std::optional<page_extension::FrameReader> reader_;
  int frames_read_ = 0;
  int close_after_frames_ = -1;
};

TEST_F(EventPumpTest, APageThatClosesItsChannelMidFloodGetsTheRestAsScripts) {
  close_after_frames_ = 3;
  testing::internal::CaptureStderr();
  pump_->page_loaded(view_);
  flood(0, kFlood);
  const bool finished = run_until([&] { return got_all(kFlood); });
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished) << "the producer " << (produced_ ? "finished" : "is still waiting for room")
                        << "; the page took " << taken_.size() << " events, the last "
                        << (taken_.empty() ? -1 : taken_.back().number);
  expect_all_but_what_was_on_the_channel(0, kFlood);
  EXPECT_EQ(frames_read_, 3);
  EXPECT_EQ(count(said, "event channel was closed by the page"), 1u) << said;
  EXPECT_EQ(count(said, "event channel"), 1u) << said;
}

TEST_F(EventPumpTest, AWriteThatFailsMidFloodSendsTheRestAsScripts) {
  side_->fail_from_write = 2;
  testing::internal::CaptureStderr();
  pump_->page_loaded(view_);
  flood(0, kFlood);
  const bool finished = run_until([&] { return got_all(kFlood); });
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished) << "the producer " << (produced_ ? "finished" : "is still waiting for room")
                        << "; the page took " << taken_.size() << " events";
  expect_all_but_what_was_on_the_channel(0, kFlood);
  // The failure is said once, not at every batch after it.
  EXPECT_EQ(count(said, "event channel failed (" + system_text(EIO) + ")"), 1u) << said;
  EXPECT_EQ(count(said, "event channel"), 1u) << said;
}

TEST_F(EventPumpTest, APageLoadedAnewAfterItsChannelClosedGetsANewOne) {
  close_after_frames_ = 1;
  testing::internal::CaptureStderr();
  pump_->page_loaded(view_);
  flood(0, kFlood);
  ASSERT_TRUE(run_until([&] { return got_all(kFlood); }));
  producer_.join();
  const std::size_t before_reload = taken_.size();
  ASSERT_EQ(side_->page_ends.size(), 1u);

  // The page reloads: what comes after goes on the channel handed to it.
  pump_->forget_page(view_);
  pump_->page_loaded(view_);
  flood(kFlood, 2 * kFlood);
  ASSERT_TRUE(run_until([&] { return got_all(2 * kFlood); }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(side_->page_ends.size(), 2u);
  ASSERT_GT(taken_.size(), before_reload);
  EXPECT_EQ(taken_[before_reload].number, kFlood);
  for (std::size_t i = before_reload; i < taken_.size(); ++i) {
    ASSERT_EQ(taken_[i].route, Route::Channel) << "event " << taken_[i].number;
    ASSERT_EQ(taken_[i].number, kFlood + static_cast<long>(i - before_reload));
  }
}

}  // namespace
}  // namespace pelorin::test
