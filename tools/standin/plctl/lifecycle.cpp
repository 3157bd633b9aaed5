/*
 * Carries out the start, stop, restart, autostart and version commands, each ending in an Outcome
 * for the JSON envelope. The three server commands load the deployment record, let the failure
 * switch step in, then leave the work to start_server and stop_server. Failures carry a step name
 * that becomes data.step.
 */
#include "plctl/lifecycle.h"

#include "common/files.h"
#include "plctl/instance.h"
#include "plctl/server_control.h"

namespace pelorin::standin {

namespace {

constexpr const char* kSimulated = "simulated failure (PLCTL_STANDIN_FAIL_STEP)";

}  // namespace

Outcome run_start(const Context& ctx, const Args& args) {
  const fs::path dir = normalize_dir(*args.value("--dir"));
  auto record = installed_deployment(dir);
  if (!record) return Outcome::failure(record.error(), "start");
  // Tested after the record is loaded, so a directory without an installed instance reports its
  // real error even when the switch is set.
  if (ctx.sw.fails("start")) return Outcome::failure(kSimulated, "start");
  auto data = start_server(ctx, dir, *record);
  if (!data) return Outcome::failure(data.error(), "start");
  return Outcome::success(*data);
}

Outcome run_stop(const Context& ctx, const Args& args) {
  const fs::path dir = normalize_dir(*args.value("--dir"));
  // Also accepts the record of an uninstalled instance, unlike start and restart, so a server left
  // running there can still be stopped.
  auto record = read_deployment(dir);
  if (!record) return Outcome::failure(record.error(), "stop");
  if (ctx.sw.fails("stop")) return Outcome::failure(kSimulated, "stop");
  auto data = stop_server(ctx, dir, *record);
  if (!data) return Outcome::failure(data.error(), "stop");
  return Outcome::success(*data);
}

Outcome run_restart(const Context& ctx, const Args& args) {
  const fs::path dir = normalize_dir(*args.value("--dir"));
  auto record = installed_deployment(dir);
  if (!record) return Outcome::failure(record.error(), "restart");
  if (ctx.sw.fails("restart")) return Outcome::failure(kSimulated, "restart");
  // From here on a failure names the half that went wrong, "stop" or "start", not "restart".
  // Stopping a server that is not running succeeds, so restart also starts a stopped instance.
  if (auto stopped = stop_server(ctx, dir, *record); !stopped) return Outcome::failure(stopped.error(), "stop");
  auto data = start_server(ctx, dir, *record);
  if (!data) return Outcome::failure(data.error(), "start");
  return Outcome::success(*data);
}

Outcome run_autostart(const Context& ctx, const Args& args) {
  const fs::path dir = normalize_dir(*args.value("--dir"));
  const bool enable = args.command == "autostart enable";
  if (!is_managed(dir)) return Outcome::failure("no Pelorin instance at " + dir.string(), "autostart");
  if (ctx.sw.fails("autostart")) return Outcome::failure(kSimulated, "autostart");
  // Disabling writes "disabled" to the file and does not delete it.
  if (auto st = write_atomic(autostart_path(dir), enable ? "enabled\n" : "disabled\n"); !st) {
    return Outcome::failure(st.error(), "autostart");
  }
  ctx.progress.line(enable ? ctx.progress.tr("Autostart enabled", "已开启开机自启")
                           : ctx.progress.tr("Autostart disabled", "已关闭开机自启"));
  return Outcome::success({{"autostart", enable}});
}

Outcome run_version(const Context& ctx, const Args&) {
  if (ctx.sw.fails("version")) return Outcome::failure(kSimulated, "version");
  return Outcome::success({{"version", ctx.sw.tool_version}});
}

}  // namespace pelorin::standin
