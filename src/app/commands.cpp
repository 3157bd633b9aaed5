#include "app/commands.h"

#include <map>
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

// The replies of Shared requests waiting for their turn, by application and
// body.
struct SharedTurns {
  std::mutex mutex;
  std::map<std::pair<App*, CommandBody>, std::vector<Reply>> waiting;
};

SharedTurns& shared_turns() {
  static auto* turns = new SharedTurns;
  return *turns;
}

void serve_shared(App& app, Invocation& request, CommandBody body) {
  SharedTurns& turns = shared_turns();
  const auto key = std::make_pair(&app, body);
  {
    const std::lock_guard lock(turns.mutex);
    std::vector<Reply>& replies = turns.waiting[key];
    replies.push_back(std::move(request.reply));
    if (replies.size() > 1) return;  // a turn is queued already: this request waits for its answer
  }
  spawn_ordered([&turns, key, name = request.name, payload = request.payload] {
    std::vector<Reply> replies;
    {
      // A request that comes after this point queues a turn of its own, as
      // this answer may be taken before it arrived.
      const std::lock_guard lock(turns.mutex);
      auto it = turns.waiting.find(key);
      replies = std::move(it->second);
      turns.waiting.erase(it);
    }
    const CommandArgs args(name, payload);
    const Result<std::string> answer = key.second(*key.first, args);
    for (Reply& reply : replies) reply(answer);
  });
}

}  // namespace

void serve_command(App& app, Invocation& request, Runs runs, CommandBody body) {
  if (runs == Runs::Now) {
    const CommandArgs args(request.name, request.payload);
    request.reply(body(app, args));
    return;
  }
  if (runs == Runs::Shared) {
    serve_shared(app, request, body);
    return;
  }
  App* handle = &app;
  auto task = [handle, body, name = request.name, payload = request.payload, reply = std::move(request.reply)] {
    const CommandArgs args(name, payload);
    reply(body(*handle, args));
  };
  if (runs == Runs::Blocking)
    spawn_blocking(std::move(task));
  else if (runs == Runs::Ordered)
    spawn_ordered(std::move(task));
  else
    spawn(std::move(task));
}

bool invoke_handler(App& app, Invocation& request) {
  const Command* command = find_command(request.name);
  if (!command) return false;
  serve_command(app, request, command->runs, command->body);
  return true;
}

}  // namespace pelorin
