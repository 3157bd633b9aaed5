#include "app/commands.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_args.h"
#include "app/dashboard.h"
#include "app/language.h"
#include "app/operations.h"
#include "app/panel_commands.h"
#include "app/runtime.h"
#include "app/status.h"
#include "session/sign_in.h"
#include "telemetry/telemetry_state.h"

namespace pelorin {

namespace {

struct Command {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

constexpr const char* kNull = "null";

template <const char* Op>
Result<std::string> lifecycle(App& app, const CommandArgs&) {
  return null_or(start_op(app, Op, "panel"));
}

constexpr char kStart[] = "start";
constexpr char kStop[] = "stop";
constexpr char kInstall[] = "install";
constexpr char kRestart[] = "restart";

Result<std::string> status(App& app, const CommandArgs&) { return serialize_status(status_snapshot(app)); }

Result<std::string> ui_prefs(App& app, const CommandArgs& args) {
  auto labels = args.required_text_map("trayLabels");
  if (!labels) return fail(labels.error());
  auto language = args.required_text("plctlLanguage");
  if (!language) return fail(language.error());
  return null_or(set_ui_prefs(app, *labels, *language));
}

Result<std::string> telemetry_get(App& app, const CommandArgs&) {
  auto enabled = get_telemetry(app.shell);
  if (!enabled) return fail(enabled.error());
  return *enabled ? "true" : "false";
}

Result<std::string> telemetry_set(App& app, const CommandArgs& args) {
  auto enabled = args.required_bool("enabled");
  if (!enabled) return fail(enabled.error());
  return null_or(set_telemetry(app.shell, *enabled));
}

Result<std::string> dashboard(App& app, const CommandArgs& args) {
  auto source = args.optional_text("source");
  if (!source) return fail(source.error());
  return null_or(show_or_create_dashboard(app, *source));
}

Result<std::string> login_cancel(App&, const CommandArgs&) {
  cancel_login();
  return kNull;
}

// Every command the panel may send, where it runs and its body. What waits
// on a file, a socket, the tool or another program never runs now: the
// thread that delivers requests is the window's main thread.
constexpr Command kCommands[] = {
    {"start", Runs::Now, lifecycle<kStart>},
    {"stop", Runs::Now, lifecycle<kStop>},
    {"install", Runs::Now, lifecycle<kInstall>},
    {"restart", Runs::Now, lifecycle<kRestart>},
    {"upgrade", Runs::Now, upgrade_command},
    {"migrate", Runs::Now, migrate_command},
    {"status", Runs::Shared, status},
    {"log_tail", Runs::Ordered, log_tail_command},
    {"open_link", Runs::Ordered, open_link_command},
    {"open_cloud", Runs::Ordered, open_cloud_command},
    {"open_folder", Runs::Ordered, open_folder_command},
    {"open_in_browser", Runs::Ordered, open_in_browser_command},
    {"open_config_file", Runs::Ordered, open_config_file_command},
    {"get_settings", Runs::Ordered, get_settings_command},
    {"get_telemetry", Runs::Ordered, telemetry_get},
    {"set_telemetry", Runs::Ordered, telemetry_set},
    {"cancel_login", Runs::Now, login_cancel},
    {"set_ui_prefs", Runs::Ordered, ui_prefs},
    {"open_dashboard", Runs::Task, dashboard},
    {"check_update", Runs::Task, check_update_command},
    {"save_settings", Runs::Task, save_settings_command},
    {"list_instances", Runs::Task, list_instances_command},
    {"migrate_plan", Runs::Task, migrate_plan_command},
    {"download_bytes", Runs::Blocking, download_bytes_command},
};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

using Reply = std::function<void(Result<std::string>)>;

// Keeps the panel's commands in the order they arrived, wherever they run.
// Requests are delivered one at a time by one thread (the window's main
// thread). A command that runs now runs there only while no command before
// it is still waiting for or taking its turn on the ordered lane; otherwise
// it takes a turn of its own behind them, and so does the start of a task.
// Its reply then follows theirs, and what they did (a language stored, a
// phase read) is done before it runs.
class CommandLane {
 public:
  // Runs `work` now on the calling thread when nothing is ahead of it, else
  // as the lane's next turn.
  void now_or_after(std::function<void()> work) {
    {
      const std::lock_guard lock(mutex_);
      if (unfinished_ == 0) {
        // Nothing to wait for. Counted, so that no shared turn takes a
        // request that comes after this one.
        ++posted_;
      } else {
        queue_locked(std::move(work));
        return;
      }
    }
    work();
  }

  // Runs `work` as the lane's next turn.
  void after(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    queue_locked(std::move(work));
  }

  // Answers `reply` with the answer of `body`, taken on the lane after every
  // command before it; a request right behind another such request whose
  // turn has not come yet shares that turn's answer.
  void shared(App& app, CommandBody body, std::string name, std::variant<Invocation::Json, Invocation::Bytes> payload,
              Reply reply) {
    const std::lock_guard lock(mutex_);
    if (open_turn_ && open_turn_->app == &app && open_turn_->body == body && open_turn_->number == posted_) {
      open_turn_->replies.push_back(std::move(reply));
      return;
    }
    auto turn = std::make_shared<SharedTurn>(SharedTurn{&app, body, 0, {}});
    turn->replies.push_back(std::move(reply));
    queue_locked([this, turn, name = std::move(name), payload = std::move(payload)] {
      {
        // From here on a request takes a turn of its own: this answer may
        // be taken before it arrived.
        const std::lock_guard lock(mutex_);
        if (open_turn_ == turn) open_turn_.reset();
      }
      const CommandArgs args(name, payload);
      const Result<std::string> answer = turn->body(*turn->app, args);
      for (Reply& r : turn->replies) r(answer);
    });
    turn->number = posted_;
    open_turn_ = std::move(turn);
  }

 private:
  struct SharedTurn {
    App* app;
    CommandBody body;
    std::uint64_t number;  // the turn's place among every command's
    std::vector<Reply> replies;
  };

  void queue_locked(std::function<void()> work) {
    ++unfinished_;
    ++posted_;
    spawn_ordered([this, work = std::move(work)] {
      work();
      const std::lock_guard lock(mutex_);
      --unfinished_;
    });
  }

  std::mutex mutex_;
  std::size_t unfinished_ = 0;             // turns queued or running
  std::uint64_t posted_ = 0;               // commands delivered, now or queued
  std::shared_ptr<SharedTurn> open_turn_;  // the last command's, while its turn has not come
};

CommandLane& command_lane() {
  static auto* lane = new CommandLane;
  return *lane;
}

}  // namespace

void serve_command(App& app, Invocation& request, Runs runs, CommandBody body) {
  CommandLane& lane = command_lane();
  if (runs == Runs::Shared) {
    lane.shared(app, body, request.name, request.payload, std::move(request.reply));
    return;
  }
  App* handle = &app;
  auto run = [handle, body, name = request.name, payload = request.payload, reply = std::move(request.reply)] {
    const CommandArgs args(name, payload);
    reply(body(*handle, args));
  };
  switch (runs) {
    case Runs::Now:
      lane.now_or_after(std::move(run));
      break;
    case Runs::Ordered:
      lane.after(std::move(run));
      break;
    case Runs::Task:
      // The task starts in its turn and answers when it ends.
      lane.now_or_after([run = std::move(run)]() mutable { spawn(std::move(run)); });
      break;
    case Runs::Blocking:
      lane.now_or_after([run = std::move(run)]() mutable { spawn_blocking(std::move(run)); });
      break;
    case Runs::Shared:
      break;  // served above: it may share the turn of the request before it
  }
}

bool invoke_handler(App& app, Invocation& request) {
  const Command* command = find_command(request.name);
  if (!command) return false;
  serve_command(app, request, command->runs, command->body);
  return true;
}

}  // namespace pelorin
