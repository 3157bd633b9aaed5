#include "platform/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plctl/runner.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

QueuedEvent line_event(int i) {
  return {"", "plctl-log", R"({"line":"line )" + std::to_string(i) + R"(","op":"install"})"};
}

int line_number(const QueuedEvent& e) {
  const std::string line = json::parse(e.payload_json)["line"];
  return std::stoi(line.substr(5));
}

// Waits, without a time limit that decides anything, for a condition that
// another thread makes true.
template <class F>
bool eventually(F&& ready) {
  for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  return ready();
}

TEST(EventQueue, ABurstIsOneBatchInOrderWithOnePassScheduled) {
  EventQueue queue(4096, 1u << 20);
  int passes = 0;
  std::thread producer([&] {
    for (int i = 0; i < 500; ++i) passes += queue.push(line_event(i), true) ? 1 : 0;
  });
  producer.join();
  EXPECT_EQ(passes, 1);  // only the first event asked for a pass of the main loop
  const auto batch = queue.take();
  ASSERT_EQ(batch.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(line_number(batch[i]), i);

  // While the batch is being delivered, new events wait for the next pass,
  // which delivery itself schedules.
  EXPECT_FALSE(queue.push(line_event(500), true));
  EXPECT_FALSE(queue.push(line_event(501), false));
  EXPECT_TRUE(queue.delivered());
  EXPECT_EQ(queue.take().size(), 2u);
  EXPECT_FALSE(queue.delivered());
  EXPECT_TRUE(queue.push(line_event(502), true));  // idle again: a new pass
}

TEST(EventQueue, AFullQueueHoldsItsProducerBackAndLosesNothing) {
  constexpr int kLines = 3000;
  EventQueue queue(16, 1u << 20);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      (void)queue.push(line_event(i), true);
      ++pushed;
    }
  });
  // Nobody takes: the producer stops at the bound and stays there.
  ASSERT_TRUE(eventually([&] { return queue.pending() == 16; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed.load(), 16);
  EXPECT_EQ(queue.pending(), 16u);

  // Taking makes room; every line arrives once, in order, in batches no
  // larger than the bound.
  int next = 0;
  std::size_t largest = 0;
  while (next < kLines) {
    const auto batch = queue.take();
    largest = std::max(largest, batch.size());
    for (const auto& e : batch) ASSERT_EQ(line_number(e), next++);
    (void)queue.delivered();
    if (batch.empty()) std::this_thread::yield();
  }
  producer.join();
  EXPECT_LE(largest, 16u);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(EventQueue, TheMainThreadAndLargeEventsAreAlwaysAdmitted) {
  EventQueue queue(2, 100);
  // An event larger than the byte bound still enters an empty queue.
  (void)queue.push({"", "status", std::string(R"(")") + std::string(500, 'x') + R"(")"}, true);
  EXPECT_EQ(queue.pending(), 1u);
  // The queue is now full by bytes; the main thread does not wait.
  (void)queue.push(line_event(1), false);
  (void)queue.push(line_event(2), false);
  EXPECT_EQ(queue.pending(), 3u);
}

TEST(EventQueue, ClosingReleasesAWaitingProducerAndDropsLaterEvents) {
  EventQueue queue(1, 1u << 20);
  (void)queue.push(line_event(0), true);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    (void)queue.push(line_event(1), true);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  queue.close();
  producer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(queue.push(line_event(2), true));
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_FALSE(queue.delivered());
}

// The events a batch hands to the page: one JSON list in ASCII alone, read
// in pairs of name and payload.
std::vector<std::pair<std::string, json>> dispatched(const std::string& batch) {
  for (const char c : batch) EXPECT_TRUE(c >= 0x20 && c < 0x80) << "a raw byte " << int(c) << " in the batch";
  const json list = json::parse(batch);
  EXPECT_TRUE(list.is_array());
  EXPECT_EQ(list.size() % 2, 0u);
  std::vector<std::pair<std::string, json>> out;
  for (std::size_t k = 0; k + 1 < list.size(); k += 2) out.emplace_back(list[k].get<std::string>(), list[k + 1]);
  return out;
}

// The same batch as a script for a page without the extension: one call of
// the page's batch function whose argument is the list, the form a script
// engine reads as data.
std::string script_argument(const std::string& script) {
  const std::string open = "__pelorinBatch(", close = ")";
  EXPECT_TRUE(script.starts_with(open) && script.ends_with(close)) << script;
  return script.substr(open.size(), script.size() - open.size() - close.size());
}

QueuedEvent queued(std::string target, std::string event, std::string_view payload) {
  QueuedEvent e{std::move(target), std::move(event), {}};
  EXPECT_TRUE(append_ascii_json(e.payload_json, payload)) << payload;
  return e;
}

TEST(EventQueue, OneBatchHandsOverEachEventInOrder) {
  // Payloads with what the batch's ASCII text cannot hold raw: quotes,
  // backslashes, white space between tokens, separators, characters of two,
  // three and four bytes; a name with a quote.
  const std::string d_payload =
      "{\"line\":\"a\xe2\x80\xa8"
      "b\xe2\x80\xa9"
      "c \xe2\x9c\x93 \xc3\xa9 \xf0\x9f\x93\xa6\x7f\",\"op\":\"install\"}";
  const std::string payloads[] = {R"({"line":"it's C:\\dir \"x\" </script>","op":"install"})", "null",
                                  "{\r\n\t\"phase\": \"running\"\n}", d_payload};
  const QueuedEvent a = queued("", "plctl-log", payloads[0]);
  const QueuedEvent b = queued("main", "open-settings", payloads[1]);
  const QueuedEvent c = queued("", "sta'tus\"", payloads[2]);
  const QueuedEvent d = queued("", "plctl-log", payloads[3]);
  const std::vector<const QueuedEvent*> all = {&a, &b, &c, &d, &a};
  const auto events = dispatched(event_batch_json(all));
  EXPECT_EQ(dispatched(script_argument(dispatch_batch_script(all))), events);
  ASSERT_EQ(events.size(), 5u);
  const std::pair<const QueuedEvent*, int> sent[] = {{&a, 0}, {&b, 1}, {&c, 2}, {&d, 3}, {&a, 0}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, sent[i].first->event);
    EXPECT_EQ(events[i].second, json::parse(payloads[sent[i].second]));
  }
  EXPECT_TRUE(dispatched(event_batch_json({})).empty());
}

TEST(EventQueue, OnlyOneJsonValueIsTakenAsAPayload) {
  // Accepted: written back in ASCII alone, the same value.
  const std::string_view goods[] = {"0",
                                    "-0.5e+3",
                                    "1E-400",
                                    "12345678901234567890",
                                    "\"\"",
                                    "  [ ]  ",
                                    "{}",
                                    "[[[{\"a\":[1,{}]}]]]",
                                    "\"\\ud83d\\ude00 \\u00e9 \\/\\b\\f\\n\\r\\t\"",
                                    "\"\xf4\x8f\xbf\xbf\"",
                                    "\xEF\xBB\xBF{\"bom\":true}",
                                    "{\"k\":null,\"t\":true,\"f\":false}",
                                    "\"\x7f\""};
  for (const std::string_view good : goods) {
    std::string out = "kept,";
    ASSERT_TRUE(append_ascii_json(out, good)) << good;
    ASSERT_TRUE(out.starts_with("kept,"));
    for (const char c : out) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << good;
    EXPECT_EQ(json::parse(out.substr(5)), json::parse(good)) << good;
  }
  // Refused, and nothing is written: among them text that would end the
  // call and run code of its own.
  using namespace std::string_view_literals;
  const std::string_view bads[] = {"",
                                   " ",
                                   "1]);alert(1);([0",
                                   "{\"a\":1}x",
                                   "[1,]",
                                   "{\"a\"}",
                                   "{\"a\":}",
                                   "{,}",
                                   "[1 2]",
                                   "tru",
                                   "nul",
                                   "01",
                                   "1.",
                                   ".5",
                                   "-",
                                   "1e",
                                   "+1",
                                   "1e400",
                                   "-1E999",
                                   "\"open",
                                   "\"a\x01\"",
                                   "\"\\x41\"",
                                   "\"\\u12\"",
                                   "\"\\ud800\"",
                                   "\"\\udc00\\ud800\"",
                                   "\"\\ud800\\u0041\"",
                                   "\"\xc3\"",
                                   "\"\xed\xa0\x80\"",
                                   "\"\xc0\xaf\"",
                                   "'single'",
                                   "NaN",
                                   "[1]]",
                                   "{\"a\":1}}",
                                   "[",
                                   "/*c*/1",
                                   "\xEF\xBB",
                                   "\"a\"\0"sv};
  for (const std::string_view bad : bads) {
    std::string out = "kept";
    EXPECT_FALSE(append_ascii_json(out, bad)) << bad;
    EXPECT_EQ(out, "kept") << bad;
    // Truly not JSON (nlohmann's reader takes a NUL byte for the end of its
    // input; a script must not).
    if (!bad.contains('\0')) {
      EXPECT_FALSE(json::accept(bad)) << bad;
    }
  }
}

// The runner's lines through a queue that nobody drains until the run has
// ended: they wait as one batch, in the tool's order.
class QueueShell : public test::FakeShell {
 public:
  explicit QueueShell(EventQueue& q) : queue(q) {}
  Status_ emit(const std::string& event, const std::string& payload) override {
    if (queue.push({"", event, payload}, true)) ++passes;
    return {};
  }
  EventQueue& queue;
  std::atomic<int> passes{0};
};

TEST(EventQueue, ARunnersBurstOfLinesArrivesAsOneBatchInOrder) {
  test::TempDir dir;
  std::string err;
  for (int i = 0; i < 1000; ++i) err += "line " + std::to_string(i) + "\n";
  test::write_file(dir / "err", err);
  test::write_file(dir / "plctl", "#!/bin/sh\ncat '" + (dir / "err").string() + "' >&2\necho '{\"ok\":true}'\n");
  std::filesystem::permissions(dir / "plctl", std::filesystem::perms::owner_all);
  test::ScopedEnv home("PELORIN_HOME", (dir / "home").c_str());

  EventQueue queue(4096, 1u << 20);
  QueueShell shell(queue);
  shell.exe_dir = dir.path();
  shell.data_dir = dir / "data";
  ASSERT_TRUE(run_plctl(shell, "list", {"list"}));
  EXPECT_EQ(shell.passes.load(), 1);
  const auto batch = queue.take();
  ASSERT_EQ(batch.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(batch[i].event, "plctl-log");
    EXPECT_EQ(line_number(batch[i]), i);
  }
}

}  // namespace
}  // namespace pelorin
