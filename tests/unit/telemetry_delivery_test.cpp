/*
 * Runs telemetry from the call to the wire: an event is tracked on a fake shell, a background
 * delivery builds its record, and the record is posted to a loopback HTTP server owned by the
 * test. The fixture sets the endpoint, home and locale variables, so the record's content can be
 * predicted. Since deliveries outlast the call that starts them, tests wait for the collector or
 * for deliveries_in_flight() to drop to zero. The collector can also hold requests open, which
 * keeps a delivery in flight for as long as a test needs to look at it.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "identity.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "telemetry/delivery.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetry_state.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// An upper bound for every wait here. The waits end as soon as their condition holds, so a long
// limit costs time just when something fails.
constexpr auto kDeadline = 20s;

// A loopback collector that records every POST. While `hold` is set, each
// request waits inside its handler until release() is called.
class Collector {
 public:
  struct Post {
    std::string path, body, content_type, user_agent;
  };

  Collector() {
    // The handler runs on the server's threads, so it takes the lock before touching the list. It
    // records the post before it waits, which lets a test see a held request while its sender is
    // still without an answer.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      posts_.push_back({req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("User-Agent")});
      changed_.notify_all();
      // Waiting gives up the mutex, so other requests can be recorded and release() can get in.
      changed_.wait(lock, [this] { return !hold_; });
      res.status = 204;
    });
    // Binding happens before the listening thread starts, so the port is known by the time url()
    // can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!server_.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  // Released first, because a handler still waiting on `hold_` would keep the server from winding
  // down and join() from returning.
  ~Collector() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/telemetry"; }

  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    // Handlers and wait_for() share this condition variable, so all waiters are woken and each
    // checks its own predicate again.
    changed_.notify_all();
  }

  // The n-th post (counting from 1), waiting for it to arrive.
  std::optional<Post> wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kDeadline, [&] { return posts_.size() >= n; })) return std::nullopt;
    // Returns a copy, since a later post may reallocate the vector. The count must be at least 1:
    // a 0 would pass the wait at once and then index out of range.
    return posts_[n - 1];
  }
  std::vector<Post> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards `posts_` and `hold_`, which the test and the server's threads share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Post> posts_;
  bool hold_ = false;
};

// Tests the condition before the clock, so one that already holds returns true without sleeping.
bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The keys of an object in the order they appear in the text.
std::vector<std::string> wire_keys(const std::string& object_text) {
  std::vector<std::string> keys;
  // ordered_json keeps the order of the text; the plain json type sorts its keys and would hide a
  // wrong order.
  const auto object = nlohmann::ordered_json::parse(object_text);
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class Delivery : public ::testing::Test {
 protected:
  Delivery() { shell.data_dir = dir / "data"; }
  // No delivery thread may outlive the test (nor the environment it reads).
  void TearDown() override {
    // A request still held would keep its delivery in flight until the deadline. The members, and
    // with them the server, are still alive at this point.
    collector.release();
    EXPECT_TRUE(wait_until([] { return deliveries_in_flight() == 0; }));
  }

  TempDir dir;
  FakeShell shell;
  // Must stay declared before `url`, whose initializer asks it for its port.
  Collector collector;
  // A null value leaves the variable unset for the length of the test.
  ScopedEnv telemetry{"PELORIN_TELEMETRY", nullptr};
  ScopedEnv url{"PELORIN_DESKTOP_TELEMETRY_URL", collector.url().c_str()};
  ScopedEnv home{"PELORIN_HOME", (dir / "home").c_str()};
  ScopedEnv user_home{"HOME", "/home/tester"};
  ScopedEnv lc_all{"LC_ALL", "fr_CA.UTF-8"};
};

TEST_F(Delivery, PostsOneCompactRecordWithSortedKeys) {
  // Taken before and after the event, the two stamps bracket the one in the record without a fake
  // clock.
  const std::string before = utc_timestamp(std::time(nullptr));
  TelemetryEvent event{.operation = "start",
                       .outcome = "error",
                       .duration_ms = 42,
                       .error = "failed in /home/tester/x and /home/tester/y"};
  event.insert_feature("source", "panel").insert_feature("failed_step", "health");
  track_event(shell, event);

  const auto post = collector.wait_for(1);
  ASSERT_TRUE(post);
  const std::string after = utc_timestamp(std::time(nullptr));
  EXPECT_EQ(post->path, "/api/v1/telemetry");
  EXPECT_EQ(post->content_type, "application/json");
  EXPECT_EQ(post->user_agent, "pelorin-desktop/0.1.0-beta.2");

  const json body = json::parse(post->body);
  // dump() without arguments writes sorted keys and no white space, so equal text proves both.
  EXPECT_EQ(post->body, body.dump());  // compact
  EXPECT_EQ(wire_keys(post->body),
            (std::vector<std::string>{"duration_ms", "error", "event_id", "event_type", "features", "instance_id",
                                      "operation", "outcome", "schema", "timestamp", "version"}));
  EXPECT_EQ(wire_keys(body["features"].dump()), (std::vector<std::string>{"arch", "core_version", "failed_step",
                                                                          "locale", "os", "plctl_version", "source"}));
  EXPECT_EQ(body["error"], "failed in ~/x and ~/y");
  EXPECT_EQ(body["duration_ms"], 42);
  // From LC_ALL "fr_CA.UTF-8": the charset is dropped and the underscore becomes a hyphen.
  EXPECT_EQ(body["features"]["locale"], "fr-CA");
  EXPECT_EQ(body["instance_id"], load_telemetry_state(shell).instance_id);

  const std::string stamp = body["timestamp"];
  EXPECT_EQ(stamp.size(), before.size());
  // The stamps have one fixed width, from year to second, so comparing them as text compares them
  // as times.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

TEST_F(Delivery, SwitchedOffStartsNoThreadAndSendsNothing) {
  collector.hold();  // a delivery that starts stays in flight until released
  {
    ScopedEnv off("PELORIN_TELEMETRY", "false");
    track_event(shell, {.operation = "start", .outcome = "ok"});
    EXPECT_EQ(deliveries_in_flight(), 0u);
    // Switched off, the event does not even create the state file that holds the identifier.
    EXPECT_FALSE(fs::exists(shell.data_dir / "telemetry.json"));
  }
  // The same call with events on is held in flight by the collector.
  track_event(shell, {.operation = "marker", .outcome = "ok"});
  // Read straight after the call, so the count has to go up before track_event() returns, not once
  // the new thread gets to run.
  EXPECT_EQ(deliveries_in_flight(), 1u);
  const auto post = collector.wait_for(1);
  ASSERT_TRUE(post);
  EXPECT_EQ(json::parse(post->body)["operation"], "marker");
  collector.release();
  ASSERT_TRUE(wait_until([] { return deliveries_in_flight() == 0; }));
  // An event sent while telemetry was off would appear here as a second post.
  EXPECT_EQ(collector.posts().size(), 1u);
}

TEST_F(Delivery, ConcurrentEventsAllArriveWithTheStoredIdentifier) {
  const std::string id = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
  // Stored before the senders start, so all eight read one known identifier instead of making one
  // up.
  save_telemetry_state(shell, {id, false});
  std::vector<std::thread> senders;
  // The index is captured by value because the loop changes it while earlier threads may still be
  // running.
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] { track_event(shell, {.operation = "op" + std::to_string(i), .outcome = "ok"}); });
  for (auto& t : senders) t.join();

  ASSERT_TRUE(collector.wait_for(8));
  // Posts arrive in no fixed order, so sets are compared by size: eight of each means that none
  // was lost, doubled or given a shared event_id.
  std::set<std::string> operations, event_ids;
  for (const auto& post : collector.posts()) {
    const json body = json::parse(post.body);
    EXPECT_EQ(body["instance_id"], id);
    operations.insert(body["operation"]);
    event_ids.insert(body["event_id"]);
  }
  EXPECT_EQ(operations.size(), 8u);
  EXPECT_EQ(event_ids.size(), 8u);
}

TEST_F(Delivery, AnEmptyEndpointFailsSilently) {
  ScopedEnv empty("PELORIN_DESKTOP_TELEMETRY_URL", "");
  track_event(shell, {.operation = "start", .outcome = "ok"});
  EXPECT_TRUE(wait_until([] { return deliveries_in_flight() == 0; }));
  // Checked after the count has reached zero, so no late post can slip in behind it.
  EXPECT_TRUE(collector.posts().empty());
  // Everything before the POST still happened.
  EXPECT_TRUE(is_well_formed_instance_id(load_telemetry_state(shell).instance_id));
}

TEST_F(Delivery, EndpointIsTheVariableAsGivenElseTheBuiltInService) {
  {
    ScopedEnv spaced("PELORIN_DESKTOP_TELEMETRY_URL", " http://127.0.0.1:1/x ");
    // The surrounding spaces stay; the value is not trimmed.
    EXPECT_EQ(telemetry_endpoint(), " http://127.0.0.1:1/x ");
  }
  // An unset variable and one with invalid UTF-8 both fall back to the built-in address. The cast
  // gives both list elements one type, without which the loop would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), "http://127.0.0.1/\xFF"}) {
    ScopedEnv other("PELORIN_DESKTOP_TELEMETRY_URL", value);
    const std::string endpoint = telemetry_endpoint();
    EXPECT_EQ(endpoint, identity::kTelemetryUrl);
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/api/v1/telemetry")) << endpoint;
  }
}

TEST_F(Delivery, AppLaunchIsSentWhateverTheVersionRunGives) {
  // The version cell belongs to the whole process and another test may have filled it, so the
  // expectations are built on what it holds now.
  const std::optional<std::string> before = plctl_version().get();
  size_t sent = 0;
  // Sends the start-up event with the given version run and answers the
  // plctl_version it carried.
  auto launch = [&](Result<json> run) {
    report_app_launch(shell, [&] { return run; });
    // Each launch must add one post, so the n-th launch reads the n-th post.
    const auto post = collector.wait_for(++sent);
    if (!post) {
      ADD_FAILURE() << "no app_launch record";
      // The placeholder matches no expected version and spares the lambda from reading an absent
      // post.
      return std::string("<none>");
    }
    const json body = json::parse(post->body);
    EXPECT_EQ(body["operation"], "app_launch");
    EXPECT_EQ(body["outcome"], "ok");
    EXPECT_EQ(body["duration_ms"], 0);
    EXPECT_EQ(body["error"], "");
    EXPECT_EQ(body["features"]["source"], "startup");
    return body["features"]["plctl_version"].get<std::string>();
  };

  // Failed runs and unusable data leave the version as it was.
  EXPECT_EQ(launch(fail("plctl exited with code 1: boom")), before.value_or(""));
  // A version that is a number, or data that is an array instead of an object, is not taken over,
  // yet the event still goes out.
  EXPECT_EQ(launch(json{{"version", 3}}), before.value_or(""));
  EXPECT_EQ(launch(json::array({"version", "1.0"})), before.value_or(""));
  EXPECT_EQ(plctl_version().get(), before);

  // The first text version is kept for the rest of the process.
  const std::string expected = before.value_or("3.1.4");
  // In an empty cell the offer of 3.1.4 is kept and 9.9.9 is then refused; in a filled one both
  // are refused.
  EXPECT_EQ(launch(json{{"version", "3.1.4"}, {"commit", "abc"}}), expected);
  EXPECT_EQ(launch(json{{"version", "9.9.9"}}), expected);
  EXPECT_EQ(plctl_version().get(), expected);
}

TEST_F(Delivery, StartUpTaskAsksTheControlToolForItsVersion) {
  // A control tool that notes its arguments and reports its version.
  shell.exe_dir = dir / "exe";
  // The script writes its arguments to a file, one per line. Its progress message goes to stderr
  // and must not disturb the JSON read from stdout, where the version sits inside `data`.
  write_file(dir / "exe/plctl",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > '" +
                 (dir / "args").string() +
                 "'\n"
                 "echo 'checking version' >&2\n"
                 "echo '{\"ok\":true,\"data\":{\"version\":\"5.6.7\"}}'\n");
  fs::permissions(dir / "exe/plctl", fs::perms::owner_all);
  const std::optional<std::string> before = plctl_version().get();

  report_app_launch(shell);

  // Read without waiting, so the tool must have finished running by the time report_app_launch()
  // returns.
  EXPECT_EQ(read_file(dir / "args"), "version\n--output\njson\n");
  const auto post = collector.wait_for(1);
  ASSERT_TRUE(post);
  const json body = json::parse(post->body);
  EXPECT_EQ(body["operation"], "app_launch");
  EXPECT_EQ(body["features"]["source"], "startup");
  EXPECT_EQ(body["features"]["plctl_version"], before.value_or("5.6.7"));
  EXPECT_EQ(plctl_version().get(), before.value_or("5.6.7"));
}

TEST(SetOnceText, KeepsTheFirstOffer) {
  SetOnceText cell;
  EXPECT_EQ(cell.get(), std::nullopt);
  EXPECT_TRUE(cell.offer("1.2.3"));
  // The false result tells the caller that its text was not stored.
  EXPECT_FALSE(cell.offer("4.5.6"));
  EXPECT_EQ(cell.get(), "1.2.3");
}

}  // namespace
}  // namespace pelorin::test
