/*
 * Sends requests through the command table and checks who answers them, with what, on which thread
 * and in what order. Simple tests use the fixture's invoke, which delivers a request and waits for
 * its reply through a promise. The ordering tests hold the ordered lane with a gate, queue
 * requests behind it, then open it and compare the replies with the order of arrival. Small
 * command bodies that report their thread, a call count or a tag stand in for real commands when
 * serve_command is tested directly.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/status.h"
#include "plctl/runner.h"
#include "support/fake_shell.h"
#include "support/one_shot_server.h"
#include "support/ordered_lane.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Members are built from top to bottom, so the environment variables are set before the App is
// constructed, and the App is destroyed before they are restored and the directory is removed.
class Commands : public ::testing::Test {
 protected:
  // The language is reached through a free function and not through app, so a value set in one
  // test would otherwise carry over into the next.
  void TearDown() override { lock_plctl_language().set(""); }

  // Delivers a request; returns whether it was served and, when it was, the
  // reply (waiting for a task's reply).
  std::pair<bool, Result<std::string>> invoke(const std::string& name,
                                              std::variant<Invocation::Json, Invocation::Bytes> payload) {
    // The callback shares ownership of the promise, so a reply that comes after the wait below has
    // given up still has a valid promise to set.
    auto replied = std::make_shared<std::promise<Result<std::string>>>();
    Invocation request{name, std::move(payload), [replied](Result<std::string> r) { replied->set_value(r); }};
    const bool served = invoke_handler(app, request);
    // An unserved name returns before the wait, since waiting for a reply would only use up the 30
    // seconds.
    if (!served) return {false, fail("")};
    auto future = replied->get_future();
    if (future.wait_for(30s) != std::future_status::ready) return {true, fail("<no reply>")};
    return {true, future.get()};
  }
  std::pair<bool, Result<std::string>> invoke(const std::string& name, const std::string& json_text = "{}") {
    return invoke(name, Invocation::Json{json_text});
  }

  TempDir tmp;
  ScopedEnv home{"PELORIN_HOME", (tmp / "home").c_str()};
  ScopedEnv telemetry{"PELORIN_TELEMETRY", nullptr};
  FakeShell shell;
  App app{shell};
};

// Near misses of real names, by case or by a space on either side, are refused like the empty and
// the unknown name: nothing is trimmed or folded.
TEST_F(Commands, NamesAreMatchedExactly) {
  for (const char* name : {"Start", "start ", " status", "STATUS", "", "nope"}) {
    auto [served, reply] = invoke(name);
    EXPECT_FALSE(served) << '"' << name << '"';
  }
}

TEST_F(Commands, StatusIgnoresAnyPayload) {
  // Taken once before the loop, so the three payloads are compared with the same text as well as
  // with each other.
  const std::string expected = serialize_status(status_snapshot(app));
  for (auto payload : {std::variant<Invocation::Json, Invocation::Bytes>(Invocation::Bytes{"\x01raw"}),
                       std::variant<Invocation::Json, Invocation::Bytes>(Invocation::Json{"[1,2]"}),
                       std::variant<Invocation::Json, Invocation::Bytes>(Invocation::Json{"{\"x\":1}"})}) {
    auto [served, reply] = invoke("status", payload);
    ASSERT_TRUE(served);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, expected);
  }
  EXPECT_EQ(json::parse(expected)["phase"], "not_installed");
}

TEST_F(Commands, LifecycleCommandsReplyTheRefusalAtOnceWhileBusy) {
  // Set by hand, so no real operation runs. The last check shows that a refused command leaves the
  // mark of the running one in place.
  app.state.busy_op.set("install");
  for (const char* name : {"start", "stop", "install", "restart"}) {
    auto [served, reply] = invoke(name);
    ASSERT_TRUE(served) << name;
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "busy: install");
  }
  EXPECT_EQ(app.state.busy_op.get(), "install");
}

TEST_F(Commands, SetUiPrefsTakesItsArgumentsInOrderBeforeAnyWork) {
  // A known starting value, so the check after the loop can tell that no refused request changed
  // it.
  lock_plctl_language().set("en");
  struct Case {
    const char* payload;
    const char* error;
  };
  // In the last row both arguments are wrong and the error names `trayLabels`, which shows that it
  // is read first. In the second row the first argument is good, yet the tray menu must stay
  // untouched: the arguments are all read before anything is applied.
  const Case cases[] = {
      {R"({})",
       "invalid args `trayLabels` for command `set_ui_prefs`: command set_ui_prefs missing required key trayLabels"},
      {R"({"trayLabels":{},"plctlLanguage":null})",
       "invalid args `plctlLanguage` for command `set_ui_prefs`: invalid type: null, expected a string"},
      {R"({"trayLabels":[],"plctlLanguage":7})",
       "invalid args `trayLabels` for command `set_ui_prefs`: invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    auto [served, reply] = invoke("set_ui_prefs", c.payload);
    ASSERT_TRUE(served);
    ASSERT_FALSE(reply) << c.payload;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(lock_plctl_language().get(), "en");
  EXPECT_TRUE(shell.actions().empty());

  // The unknown key `extra` is ignored. One request both sets the language and rebuilds the tray
  // menu, seen as a single shell action.
  auto [served, reply] = invoke("set_ui_prefs", R"({"trayLabels":{"quit":"Q"},"plctlLanguage":"zh","extra":1})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "null");
  EXPECT_EQ(lock_plctl_language().get(), "zh");
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"tray_menu main"});
}

TEST_F(Commands, UsageDataSwitchRoundTrips) {
  shell.data_dir = tmp / "data";
  // Nothing has been stored in the fresh data folder yet, so this first answer is the default.
  EXPECT_EQ(invoke("get_telemetry").second.value_or("?"), "true");
  EXPECT_EQ(invoke("set_telemetry", R"({"enabled":false})").second.value_or("?"), "null");
  EXPECT_EQ(invoke("get_telemetry").second.value_or("?"), "false");
  auto [served, reply] = invoke("set_telemetry", Invocation::Bytes{"x"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "invalid args `enabled` for command `set_telemetry`: command set_telemetry expected a value for key "
            "enabled but the IPC call used a bytes payload");
}

// Replies with its argument and the id of the thread it ran on. It reads the argument itself, so a
// bad one is reported from wherever the body runs.
Result<std::string> echo_thread(App&, const CommandArgs& args) {
  auto tag = args.optional_text("tag");
  if (!tag) return fail(tag.error());
  std::ostringstream id;
  id << std::this_thread::get_id();
  return json{{"tag", tag->value_or("none")}, {"thread", id.str()}}.dump();
}

TEST_F(Commands, TaskCommandsReplyFromAWorkerAndTakeTheirArgumentsThere) {
  std::ostringstream here;
  here << std::this_thread::get_id();

  auto replied = std::make_shared<std::promise<Result<std::string>>>();
  Invocation request{"probe", Invocation::Json{R"({"tag":"t"})"},
                     [replied](Result<std::string> r) { replied->set_value(r); }};
  serve_command(app, request, Runs::Task, echo_thread);
  auto reply = replied->get_future().get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::parse(*reply)["tag"], "t");
  EXPECT_NE(json::parse(*reply)["thread"], here.str());

  // The wrong type is found only inside the body, on the worker, and must still reach the caller
  // as an ordinary error reply.
  auto refused = std::make_shared<std::promise<Result<std::string>>>();
  Invocation bad{"probe", Invocation::Json{R"({"tag":1})"},
                 [refused](Result<std::string> r) { refused->set_value(r); }};
  serve_command(app, bad, Runs::Task, echo_thread);
  auto error = refused->get_future().get();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "invalid args `tag` for command `probe`: invalid type: integer `1`, expected a string");

  // Run now: the reply comes on this thread before serve_command returns.
  std::optional<Result<std::string>> now;
  Invocation direct{"probe", Invocation::Json{"{}"}, [&now](Result<std::string> r) { now = r; }};
  serve_command(app, direct, Runs::Now, echo_thread);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(json::parse(**now)["thread"], here.str());
}

// Holds the ordered lane until released, so a test sees what waits behind it.
class LaneGate {
 public:
  // The future is taken here, before the job can start, and the job owns its share of it. The job
  // therefore never touches the gate object, which may be gone by the time it wakes.
  LaneGate() {
    spawn_ordered([open = open_.get_future().share()] { open.wait(); });
  }
  // Opens the lane when a failed ASSERT leaves the scope early too; otherwise the lane would stay
  // blocked for later tests.
  ~LaneGate() { release(); }
  void release() {
    // Setting a promise twice throws, so the exchange lets just the first of an explicit release
    // and the destructor do it.
    if (!released_.exchange(true)) open_.set_value();
  }

 private:
  std::promise<void> open_;
  std::atomic<bool> released_{false};
};

TEST_F(Commands, WhatWaitsOnTheOutsideNeverHoldsTheDeliveringThread) {
  // The window's main thread delivers every request. With the lane held, a
  // command that ran there would reply before invoke_handler returned.
  shell.data_dir = tmp / "data";
  struct Case {
    const char* name;
    const char* payload;
  };
  // Each payload is complete for its command, and the table's order is also the order expected of
  // the replies.
  const Case cases[] = {
      {"status", "{}"},
      {"get_settings", "{}"},
      {"log_tail", R"({"lines":1})"},
      {"get_telemetry", "{}"},
      {"set_telemetry", R"({"enabled":true})"},
      {"open_folder", R"({"kind":"logs"})"},
      {"open_config_file", "{}"},
      {"open_in_browser", "{}"},
      {"open_cloud", "{}"},
      {"open_link", R"({"url":"https://example.invalid/"})"},
      {"set_ui_prefs", R"({"trayLabels":{},"plctlLanguage":"en"})"},
  };
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::future<void>> replies;
  {
    LaneGate gate;
    for (const Case& c : cases) {
      auto replied = std::make_shared<std::promise<void>>();
      replies.push_back(replied->get_future());
      Invocation request{c.name, Invocation::Json{c.payload}, [&, replied, name = std::string(c.name)](auto) {
                           {
                             const std::lock_guard lock(mutex);
                             order.push_back(name);
                           }
                           // Once this is set the test may return, and the
                           // mutex with it: nothing here touches it after.
                           replied->set_value();
                         }};
      ASSERT_TRUE(invoke_handler(app, request)) << c.name;
    }
    // Taken because a reply on another thread could be writing the list. It is declared after the
    // gate, so it is unlocked before the gate opens and the waiting callbacks need it. The
    // message, with its call to front(), is evaluated only when the check fails and the list has
    // an entry.
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << order.front() << " replied on the delivering thread";
  }
  for (auto& r : replies) ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
  // In arrival order, as they were answered when they ran on the main thread.
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.name);
  EXPECT_EQ(order, expected);
}

TEST_F(Commands, StatusWithADrippingServerLeavesTheDeliveringThreadAtOnce) {
  // The probe waits its whole limit (2 s) on this server; the delivering
  // thread, the window's main thread, once waited with it.
  std::promise<void> probe_done;
  auto done = probe_done.get_future().share();
  // Sends 19 characters with a pause of 300 ms before each, about 5.7 s in all, so the response
  // can't be complete within the probe's 2 s. Setting probe_done ends the drip early.
  OneShotServer server([done](int fd) {
    for (char c : std::string("HTTP/1.1 200 OK\r\n\r\n")) {
      if (done.wait_for(300ms) == std::future_status::ready) return;
      (void)::send(fd, &c, 1, MSG_NOSIGNAL);
    }
  });
  const auto dir = tmp / "home" / "instances" / "desktop";
  write_file(dir / ".plctl-managed", "");
  const std::string port = std::to_string(server.port());
  // The endpoint carries the port the server really got, so the status probe goes to the dripping
  // server.
  write_file(dir / "deployment.yaml",
             "port: " + port + "\nendpoint: http://127.0.0.1:" + port + "\ncore_version: 1.0.0\n");
  auto replied = std::make_shared<std::promise<Result<std::string>>>();
  Invocation request{"status", Invocation::Json{"{}"}, [replied](Result<std::string> r) { replied->set_value(r); }};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke_handler(app, request));
  // The bound lies below the probe's 2 s, so a delivering thread that waited for the probe would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto future = replied->get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const auto reply = future.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::parse(*reply)["phase"], "stopped");
  EXPECT_EQ(json::parse(*reply)["endpoint"], "http://127.0.0.1:" + port);
  probe_done.set_value();
}

// The counter goes up once per run, so equal answers mean one shared run. Being static it keeps
// its value between calls, so the test compares answers with each other and not with fixed
// numbers.
Result<std::string> counted(App&, const CommandArgs&) {
  static std::atomic<int> calls{0};
  return std::to_string(++calls);
}

TEST_F(Commands, SharedRequestsWaitingForTheirTurnShareOneAnswer) {
  std::mutex mutex;
  std::vector<std::string> answers;
  auto serve = [&] {
    Invocation request{"shared", Invocation::Json{"{}"}, [&](Result<std::string> r) {
                         const std::lock_guard lock(mutex);
                         answers.push_back(r.value_or("error"));
                       }};
    serve_command(app, request, Runs::Shared, counted);
  };
  {
    // Holding the lane keeps the first request from being answered before the others arrive,
    // without which they might not share.
    LaneGate gate;
    for (int i = 0; i < 3; ++i) serve();
  }
  ASSERT_TRUE(drain_ordered_lane());
  // A request after the answer was taken gets one of its own.
  serve();
  ASSERT_TRUE(drain_ordered_lane());
  const std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[1], answers[2]);
  // One more than the shared answer: the first three requests cost a single run and the fourth a
  // second one.
  EXPECT_EQ(std::stoi(answers[3]), std::stoi(answers[0]) + 1);
}

// What the bodies below did, in the order they ran.
std::mutex ran_mutex;
// Guarded by ran_mutex, because the bodies may append from different threads.
std::vector<std::string> ran;

// The tag is a template argument, so each instance is a plain function without captures. The
// answer joins the tag and the position in the list, such as "ordered1" and then "now2", so two
// runs of the same body give different answers.
template <const char* Tag>
Result<std::string> logged(App&, const CommandArgs&) {
  const std::lock_guard lock(ran_mutex);
  ran.push_back(Tag);
  return json(std::string(Tag) + std::to_string(ran.size())).dump();
}

// Arrays at namespace scope, because a pointer used as a template argument must refer to an object
// with static storage, not to a string literal.
constexpr char kNowTag[] = "now";
constexpr char kOrderedTag[] = "ordered";
constexpr char kSharedTag[] = "shared";
constexpr char kTaskTag[] = "task";

// Sends each sequence of steps twice, with the lane idle and with it held, and compares both what
// ran and the order of the replies with the order of arrival.
TEST_F(Commands, NoCommandRunsOrAnswersBeforeOneThatArrivedBeforeIt) {
  struct Step {
    Runs runs;
    CommandBody body;
  };
  const Step now{Runs::Now, logged<kNowTag>}, ordered{Runs::Ordered, logged<kOrderedTag>},
      shared{Runs::Shared, logged<kSharedTag>}, task{Runs::Task, logged<kTaskTag>};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // What ran, in order (shared requests that share one answer run once).
    std::vector<std::string> ran;
    // Whether the requests must all arrive before the lane is free, as
    // sharing needs.
    bool held_only = false;
  };
  const Case cases[] = {
      {"a command that runs now waits for the lane", {ordered, now}, {"ordered", "now"}},
      {"shared requests apart do not share", {shared, now, shared}, {"shared", "now", "shared"}},
      {"shared requests together share", {shared, shared, now}, {"shared", "now"}, true},
      {"a task starts in its turn", {ordered, shared, task}, {"ordered", "shared", "task"}},
      {"now, lane, now", {now, ordered, now, shared}, {"now", "ordered", "now", "shared"}},
  };
  for (const bool held : {false, true}) {
    for (const Case& c : cases) {
      // On an idle lane the first shared request may be answered before the second arrives. Two
      // runs would then be correct, so the expected single run holds only with the lane held.
      if (c.held_only && !held) continue;
      SCOPED_TRACE(std::string(c.name) + (held ? ", lane held" : ", lane idle"));
      // Lets work queued earlier finish before the list is cleared, so none of it can show up in
      // this case.
      ASSERT_TRUE(drain_ordered_lane());
      ran.clear();
      std::mutex mutex;
      std::vector<std::pair<std::size_t, std::string>> replies;
      std::vector<std::future<void>> done;
      {
        std::optional<LaneGate> gate;
        // Lives until the inner scope ends, so with the lane held every request has been sent
        // before the first can run.
        if (held) gate.emplace();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
          auto replied = std::make_shared<std::promise<void>>();
          done.push_back(replied->get_future());
          Invocation request{"probe", Invocation::Json{"{}"}, [&, i, replied](Result<std::string> r) {
                               {
                                 const std::lock_guard lock(mutex);
                                 replies.emplace_back(i, r.value_or("error"));
                               }
                               // Set after the lock is released, because the wait below may end at
                               // once and the mutex then goes with the iteration.
                               replied->set_value();
                             }};
          serve_command(app, request, c.steps[i].runs, c.steps[i].body);
        }
      }
      for (auto& d : done) ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
      const std::lock_guard lock(mutex);
      {
        const std::lock_guard ran_lock(ran_mutex);
        EXPECT_EQ(ran, c.ran);
      }
      std::vector<std::size_t> order;
      std::map<std::size_t, std::string> answers;
      for (const auto& [i, answer] : replies) {
        order.push_back(i);
        answers[i] = answer;
      }
      // Replies are numbered by request, so arrival order means 0, 1, 2 and so on, even where two
      // shared requests were served by one run.
      for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i) << "reply " << i;
      // Shared requests with nothing between them got the one answer.
      for (std::size_t i = 1; i < c.steps.size(); ++i) {
        // For {shared, shared, now} both of the first two must hold "shared1"; a second run would
        // have given "shared2".
        if (c.steps[i].runs == Runs::Shared && c.steps[i - 1].runs == Runs::Shared) {
          EXPECT_EQ(answers[i], answers[i - 1]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::test
