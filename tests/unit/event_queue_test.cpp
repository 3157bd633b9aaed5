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

std::string line_payload(int i) { return R"({"line":"line )" + std::to_string(i) + R"(","op":"install"})"; }

EventQueue::Pushed push_line(EventQueue& queue, int i, bool may_wait) {
  return queue.push("plctl-log", line_payload(i), may_wait);
}

// The events of a batch, read in pairs of name and payload: one JSON list in
// ASCII alone.
std::vector<std::pair<std::string, json>> dispatched(const std::string& batch) {
  for (const char c : batch) EXPECT_TRUE(c >= 0x20 && c < 0x80) << "a raw byte " << int(c) << " in the batch";
  const json list = json::parse(batch);
  EXPECT_TRUE(list.is_array());
  EXPECT_EQ(list.size() % 2, 0u);
  std::vector<std::pair<std::string, json>> out;
  for (std::size_t k = 0; k + 1 < list.size(); k += 2) out.emplace_back(list[k].get<std::string>(), list[k + 1]);
  return out;
}

std::vector<std::pair<std::string, json>> dispatched(const EventBatch& batch) {
  if (batch.events == 0) {
    EXPECT_TRUE(batch.json.empty());
    return {};
  }
  auto events = dispatched(batch.json);
  EXPECT_EQ(events.size(), batch.events);
  return events;
}

int line_number(const std::pair<std::string, json>& e) {
  EXPECT_EQ(e.first, "plctl-log");
  return std::stoi(e.second["line"].get<std::string>().substr(5));
}

using Pushed = EventQueue::Pushed;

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
    for (int i = 0; i < 500; ++i) passes += push_line(queue, i, true) == Pushed::Schedule ? 1 : 0;
  });
  producer.join();
  EXPECT_EQ(passes, 1);  // only the first event asked for a pass of the main loop
  const auto batch = dispatched(queue.take());
  ASSERT_EQ(batch.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(line_number(batch[i]), i);

  // While the batch is being delivered, new events wait for the next pass,
  // which delivery itself schedules.
  EXPECT_EQ(push_line(queue, 500, true), Pushed::Queued);
  EXPECT_EQ(push_line(queue, 501, false), Pushed::Queued);
  EXPECT_TRUE(queue.delivered());
  EXPECT_EQ(dispatched(queue.take()).size(), 2u);
  EXPECT_FALSE(queue.delivered());
  EXPECT_TRUE(queue.take().json.empty());
  EXPECT_EQ(push_line(queue, 502, true), Pushed::Schedule);  // idle again: a new pass
}

TEST(EventQueue, AFullQueueHoldsItsProducerBackAndLosesNothing) {
  constexpr int kLines = 3000;
  EventQueue queue(16, 1u << 20);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      (void)push_line(queue, i, true);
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
    const auto batch = dispatched(queue.take());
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
  (void)queue.push("status", std::string(R"(")") + std::string(500, 'x') + R"(")", true);
  EXPECT_EQ(queue.pending(), 1u);
  // The queue is now full by bytes; the main thread does not wait.
  (void)push_line(queue, 1, false);
  (void)push_line(queue, 2, false);
  EXPECT_EQ(queue.pending(), 3u);
}

TEST(EventQueue, ClosingReleasesAWaitingProducerAndDropsLaterEvents) {
  EventQueue queue(1, 1u << 20);
  (void)push_line(queue, 0, true);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_EQ(push_line(queue, 1, true), Pushed::Dropped);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  queue.close();
  producer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(push_line(queue, 2, true), Pushed::Dropped);
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_FALSE(queue.delivered());
}

// The same batch as a script for a page without the extension: one call of
// the page's batch function whose argument is the list, the form a script
// engine reads as data.
std::string script_argument(const std::string& script) {
  const std::string open = "__pelorinBatch(", close = ")";
  EXPECT_TRUE(script.starts_with(open) && script.ends_with(close)) << script;
  return script.substr(open.size(), script.size() - open.size() - close.size());
}

TEST(EventQueue, OneBatchHandsOverEachEventInOrder) {
  // Payloads with what the batch's ASCII text cannot hold raw: quotes,
  // backslashes, white space between tokens, separators, characters of two,
  // three and four bytes; a name with a quote. Texts written straight into
  // the batch, among them bytes that are not UTF-8, come out as the same
  // text (those bytes as U+FFFD).
  const std::string d_payload =
      "{\"line\":\"a\xe2\x80\xa8"
      "b\xe2\x80\xa9"
      "c \xe2\x9c\x93 \xc3\xa9 \xf0\x9f\x93\xa6\x7f\",\"op\":\"install\"}";
  const std::string payloads[] = {R"({"line":"it's C:\\dir \"x\" </script>","op":"install"})", "null",
                                  "{\r\n\t\"phase\": \"running\"\n}", d_payload};
  const std::string texts[] = {"tab\there \"q\" back\\slash \x01 \xe2\x9c\x93 \xf0\x9f\x93\xa6 </script>", "",
                               "bad \xc3 \xff \xed\xa0\x80 end"};
  EventQueue queue(100, 1u << 20);
  EXPECT_EQ(queue.push("plctl-log", payloads[0], false), Pushed::Schedule);
  EXPECT_EQ(queue.push("open-settings", payloads[1], false), Pushed::Queued);
  EXPECT_EQ(queue.push("sta'tus\"", payloads[2], false), Pushed::Queued);
  EXPECT_EQ(queue.push_texts("plctl-log", {{"line", texts[0]}, {"op", "install"}}, false), Pushed::Queued);
  EXPECT_EQ(queue.push("plctl-log", payloads[3], false), Pushed::Queued);
  EXPECT_EQ(queue.push_texts("e", {{"a\"", texts[1]}, {"b", texts[2]}}, false), Pushed::Queued);
  EXPECT_EQ(queue.push_texts("none", {}, false), Pushed::Queued);
  const EventBatch batch = queue.take();
  const auto events = dispatched(batch);
  EXPECT_EQ(dispatched(script_argument(dispatch_batch_script(batch))), events);
  const std::vector<std::pair<std::string, json>> sent = {
      {"plctl-log", json::parse(payloads[0])},
      {"open-settings", json::parse(payloads[1])},
      {"sta'tus\"", json::parse(payloads[2])},
      {"plctl-log", {{"line", texts[0]}, {"op", "install"}}},
      {"plctl-log", json::parse(payloads[3])},
      {"e", {{"a\"", ""}, {"b", "bad \ufffd \ufffd \ufffd\ufffd\ufffd end"}}},
      {"none", json::object()}};
  EXPECT_EQ(events, sent);
  EXPECT_EQ(dispatch_batch_script(queue.take()), "__pelorinBatch([])");
}

TEST(EventQueue, APayloadThatIsNotJsonIsRefusedAndLeavesTheBatchAsItWas) {
  EventQueue queue(100, 1u << 20);
  EXPECT_EQ(queue.push("status", "{\"phase\":", false), Pushed::NotJson);
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(queue.push("status", "1]);alert(1);([0", false), Pushed::NotJson);
  EXPECT_EQ(push_line(queue, 0, false), Pushed::Schedule);
  EXPECT_EQ(queue.push("status", "[1,]", false), Pushed::NotJson);
  EXPECT_EQ(push_line(queue, 1, false), Pushed::Queued);
  const auto events = dispatched(queue.take());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(line_number(events[0]), 0);
  EXPECT_EQ(line_number(events[1]), 1);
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
// ended: they wait as one batch, in the tool's order, each line written
// straight into it.
class QueueShell : public test::FakeShell {
 public:
  explicit QueueShell(EventQueue& q) : queue(q) {}
  Status_ emit(const std::string& event, const std::string& payload) override {
    if (queue.push(event, payload, true) == Pushed::Schedule) ++passes;
    return {};
  }
  Status_ emit_texts(const std::string& event, std::initializer_list<TextMember> members) override {
    if (queue.push_texts(event, members, true) == Pushed::Schedule) ++passes;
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
  const auto batch = dispatched(queue.take());
  ASSERT_EQ(batch.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(line_number(batch[i]), i);
    EXPECT_EQ(batch[i].second["op"], "list");
  }
}

}  // namespace
}  // namespace pelorin
