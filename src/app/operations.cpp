/*
 * Runs the launcher's lifecycle operations one at a time, around the busy_op guard in the
 * application state. start_op claims the guard and posts run_op to the task pool; run_op has
 * perform do the work through plctl or the desktop installer. The outcome then goes to telemetry,
 * into the state and to the panel, with the guard released before the events go out. A migration's
 * source and driver travel through two process-wide slots, so the source must be set before a
 * migration starts.
 */
#include "app/operations.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/install.h"
#include "app/operation_kinds.h"
#include "app/runtime.h"
#include "app/status.h"
#include "common/json_text.h"
#include "common/text.h"
#include "instance/deployment.h"
#include "instance/home.h"
#include "plctl/envelope.h"
#include "plctl/runner.h"
#include "telemetry/telemetry.h"

namespace pelorin {

namespace {

Status_ ran(const Result<nlohmann::json>& run) {
  if (!run) return fail(run.error());
  return {};
}

std::vector<std::string> with_flags(std::vector<std::string> args) {
  args.push_back("--yes");
  args.push_back("--verbose");
  return args;
}

// The source is read without being taken, so the selection survives a failed attempt. A target
// that is not ready is installed first, and a failed install ends the migration before plctl
// migrate runs.
Status_ migrate(App& app) {
  const std::optional<std::string> source = migrate_source().get();
  if (!source) return fail("no source instance selected");
  const auto dir = desktop_instance_dir();
  if (!deployment_if_ready(dir)) {
    if (auto installed = install_desktop_instance(app); !installed) return installed;
  }
  return ran(
      run_plctl(app.shell, "migrate", {"migrate", "--from", *source, "--to", path_text(dir), "--yes", "--verbose"}));
}

// A quit runs the same plctl stop as a stop, but under its own name; run_op does the rest of the
// quit.
Status_ perform(App& app, const std::string& op) {
  if (op == "stop" || op == "quit") return ran(run_plctl(app.shell, op, plctl_args("stop")));
  if (op == "start" || op == "restart") return ran(run_plctl(app.shell, op, plctl_args(op)));
  if (op == "upgrade") return ran(run_plctl(app.shell, op, with_flags(plctl_args("upgrade"))));
  if (op == "install") return install_desktop_instance(app);
  if (op == "migrate") return migrate(app);
  return fail("unknown operation " + op);
}

// True for "restart", false for "stop"; an unknown name has no kind and gives false.
bool sets_start_deadline(const std::string& op) {
  const OperationKind* kind = find_operation_kind(op);
  return kind && kind->brings_server_up;
}

}  // namespace

Guarded<std::optional<std::string>>& migrate_source() {
  static Guarded<std::optional<std::string>> value;
  return value;
}

Guarded<std::optional<std::string>>& migrate_driver() {
  static Guarded<std::optional<std::string>> value;
  return value;
}

// Any driver text containing "docker" counts, so "docker-compose" gives "docker"; other non-empty
// text gives "native".
std::string migrate_from_driver(const std::optional<std::string>& driver) {
  if (!driver || driver->empty()) return "";
  return driver->find("docker") != std::string::npos ? "docker" : "native";
}

TelemetryEvent operation_event(const std::string& op, const std::string& source, const Status_& result,
                               std::chrono::steady_clock::duration took, const std::optional<std::string>& driver,
                               const std::optional<std::string>& failed_step) {
  TelemetryEvent event;
  event.operation = op;
  event.outcome = result ? "ok" : "error";
  event.insert_feature_str("source", source);
  if (op == "migrate") event.insert_feature("migrate_from_driver", migrate_from_driver(driver));
  event.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  if (!result) {
    event.error = result.error();
    if (failed_step) event.insert_feature_str("failed_step", *failed_step);
  }
  return event;
}

Status_ start_op(App& app, const std::string& op, const std::string& source) {
  std::string running;
  // Check and claim share one with() call: between a separate get and set, a second caller could
  // also find the guard free.
  const bool won = app.state.busy_op.with([&](std::optional<std::string>& busy) {
    if (busy) {
      running = *busy;
      return false;
    }
    busy = op;
    return true;
  });
  if (!won) return fail("busy: " + running);
  app.state.last_error.set(std::nullopt);
  // The task outlives this call, so it copies the texts and keeps only the address of the App,
  // which must outlive it.
  App* handle = &app;
  spawn([handle, op, source] { run_op(*handle, op, source); });
  return {};
}

void run_op(App& app, std::string op, std::string source) {
  const auto began = std::chrono::steady_clock::now();
  (void)take_failed_step();

  const Status_ result = perform(app, op);

  std::optional<std::string> driver;
  // Taken rather than read, so a later migration cannot report this one's driver.
  if (op == "migrate") driver = migrate_driver().take();
  // Taken on success too, so a step never outlives its operation.
  const std::optional<std::string> step = take_failed_step();
  const TelemetryEvent event =
      operation_event(op, source, result, std::chrono::steady_clock::now() - began, driver, step);
  track_event(app.shell, event);

  if (result) {
    if (sets_start_deadline(op)) {
      app.state.start_requested_at.set(std::chrono::steady_clock::now());
    } else {
      app.state.start_requested_at.set(std::nullopt);
      // Set only after a successful stop, and before the exit is requested below.
      if (op == "quit") app.state.exit_cleanup_done.exchange(true);
    }
  } else {
    app.state.last_error.set(result.error());
  }

  // Released only after the state is updated: an operation claiming the guard earlier could have
  // its cleared last_error overwritten by this one's result.
  app.state.busy_op.set(std::nullopt);

  nlohmann::json finished;  // keys come out sorted: error, ok, op
  finished["error"] = result ? nlohmann::json() : nlohmann::json(result.error());
  finished["ok"] = result.has_value();
  finished["op"] = op;
  (void)app.shell.emit("op-finished", compact_json(finished));
  (void)emit_status(app.shell, status_snapshot(app));

  // Comes last so that the events go out first, and also follows a failed stop. The exit code
  // matters: on_run_event refuses a request without one.
  if (op == "quit") app.shell.request_exit(0);
}

}  // namespace pelorin
