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

// The events a batch script hands to the dispatcher: the script's string
// literal read back as a script engine would (the escapes the script uses),
// then parsed as JSON, in pairs of name and payload.
std::vector<std::pair<std::string, json>> dispatched(const std::string& script) {
  const std::string open = "JSON.parse('";
  const auto from = script.find(open);
  EXPECT_NE(from, std::string::npos) << script;
  if (from == std::string::npos) return {};
  std::string text;
  std::size_t i = from + open.size();
  for (; i < script.size() && script[i] != '\''; ++i) {
    const unsigned char c = script[i];
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "a raw byte " << int(c) << " in the string";
    if (c != '\\') {
      text += static_cast<char>(c);
      continue;
    }
    const char kind = script.at(++i);
    if (kind == 'x') {
      text += static_cast<char>(std::stoi(script.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (kind == 'u') {
      unsigned code = std::stoul(script.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (code >= 0xd800 && code < 0xdc00 && script.compare(i + 1, 2, "\\u") == 0) {
        code = 0x10000 + ((code - 0xd800) << 10) + (std::stoul(script.substr(i + 3, 4), nullptr, 16) - 0xdc00);
        i += 6;
      }
      if (code < 0x80) {
        text += static_cast<char>(code);
      } else if (code < 0x800) {
        text += static_cast<char>(0xc0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3f));
      } else if (code < 0x10000) {
        text += static_cast<char>(0xe0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (code & 0x3f));
      } else {
        text += static_cast<char>(0xf0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (code & 0x3f));
      }
    } else {
      text += kind;
    }
  }
  EXPECT_EQ(script.substr(i), "');for(var i=0;i<b.length;i+=2)d(b[i],b[i+1]);})(window.__pelorinDispatch);void 0");
  const json list = json::parse(text);
  std::vector<std::pair<std::string, json>> out;
  for (std::size_t k = 0; k + 1 < list.size(); k += 2) out.emplace_back(list[k].get<std::string>(), list[k + 1]);
  EXPECT_EQ(list.size() % 2, 0u);
  return out;
}

TEST(EventQueue, OneScriptAcknowledgesThenDispatchesEachEventInOrder) {
  constexpr std::string_view kAck = "ipc://localhost/.events";
  // Payloads with what the script's ASCII string cannot hold raw: quotes,
  // backslashes, whitespace between tokens, separators, characters of two,
  // three and four bytes.
  const QueuedEvent a{"", "plctl-log", R"({"line":"it's C:\\dir \"x\"","op":"install"})"};
  const QueuedEvent b{"main", "open-settings", "null"};
  const QueuedEvent c{"", "sta'tus", "{\r\n\t\"phase\": \"running\"\n}"};
  const QueuedEvent d{"", "plctl-log",
                      "{\"line\":\"a\xe2\x80\xa8"
                      "b\xe2\x80\xa9"
                      "c \xe2\x9c\x93 \xc3\xa9 \xf0\x9f\x93\xa6\x7f\",\"op\":\"install\"}"};
  const std::string script = dispatch_batch_script({&a, &b, &c, &d, &a}, kAck);
  // The batch is acknowledged first, whatever the page then does with it.
  EXPECT_TRUE(
      script.starts_with("fetch('ipc://localhost/.events',{method:'POST'}).catch(function(){});"
                         "(function(d){if(!d)return;"))
      << script;
  const auto events = dispatched(script);
  ASSERT_EQ(events.size(), 5u);
  const QueuedEvent* sent[] = {&a, &b, &c, &d, &a};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, sent[i]->event);
    EXPECT_EQ(events[i].second, json::parse(sent[i]->payload_json));
  }
  EXPECT_TRUE(dispatched(dispatch_batch_script({}, kAck)).empty());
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
