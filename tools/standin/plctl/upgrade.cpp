/*
 * Moves an instance to the newest version, or with --dry-run only reports which versions are
 * involved. The real run passes through four steps in a fixed order: download, stop, install,
 * start. Each failure returns at once, so later steps run only on top of finished ones. The
 * deployment record loaded at the start is shared by the steps, and the install step updates it
 * before the server is started from it.
 */
#include "plctl/upgrade.h"

#include "common/files.h"
#include "plctl/downloads.h"
#include "plctl/instance.h"
#include "plctl/server_control.h"

namespace pelorin::standin {

Outcome run_upgrade(const Context& ctx, const Args& args) {
  const fs::path dir = normalize_dir(*args.value("--dir"));
  const auto& p = ctx.progress;
  auto record = installed_deployment(dir);
  if (!record) return Outcome::failure(record.error(), "check");
  const std::string latest = ctx.sw.latest_version;
  const std::string current = record->core_version;

  // Answered before the --yes test, because this branch only reports. upgrade_available is a plain
  // inequality without ordering: 1.4.2 against 1.5.0 gives true.
  if (args.flag("--dry-run")) {
    if (ctx.sw.fails("upgrade-dry-run") || ctx.sw.fails("upgrade")) {
      return Outcome::failure("cannot read the release index (simulated failure, PLCTL_STANDIN_FAIL_STEP)",
                              "upgrade-dry-run");
    }
    p.line("Installed version " + current + ", newest version " + latest);
    return Outcome::success({{"source_version", current},
                             {"latest_version", latest},
                             {"target_version", latest},
                             {"upgrade_available", current != latest}});
  }
  if (!args.flag("--yes")) return Outcome::usage("upgrade changes this computer; confirm with --yes");

  // A failure switch for "upgrade" skips this shortcut, so the steps run even when the versions
  // match.
  if (current == latest && !ctx.sw.fails("upgrade")) {
    p.line("Pelorin " + current + " is already the newest version");
    // The server is started here too, so the command ends with it running whether or not there was
    // something to install.
    auto started = start_server(ctx, dir, *record);
    if (!started) return Outcome::failure(started.error(), "upgrade-start");
    return Outcome::success({{"from_version", current}, {"to_version", latest}, {"upgraded", false}});
  }

  Steps steps(ctx, "upgrade");
  const fs::path home = home_of_instance(dir);
  // Downloading comes first, so a failed download returns while the old server is still untouched.
  if (!steps.run("upgrade-download", std::string(p.tr("Download Pelorin ", "下载 Pelorin ")) + latest,
                 [&] { return fetch_package(ctx, home, "pelorin-core", latest, 416 * 1024); })) {
    return steps.failure();
  }
  // The server is stopped before the version file and the record change under it.
  if (!steps.run("upgrade-stop", p.tr("Stop Pelorin", "停止 Pelorin"), [&]() -> Status_ {
        if (auto st = stop_server(ctx, dir, *record); !st) return fail(st.error());
        return {};
      })) {
    return steps.failure();
  }
  if (!steps.run("upgrade-install", std::string(p.tr("Install Pelorin ", "安装 Pelorin ")) + latest, [&]() -> Status_ {
        if (auto st = write_atomic(dir / "runtime" / "VERSION", latest + "\n"); !st) return st;
        // The start step below reads this same record, so it gets the new version. current is a
        // separate copy and still holds the old one for the log and the result.
        record->core_version = latest;
        if (auto st = write_deployment(dir, *record); !st) return st;
        append_instance_log(dir, "INFO", "pelorin.installer", "installer/upgrade.cc:77",
                            "upgraded from " + current + " to " + latest);
        return {};
      })) {
    return steps.failure();
  }
  if (!steps.run("upgrade-start", p.tr("Start Pelorin", "启动 Pelorin"), [&]() -> Status_ {
        if (auto st = start_server(ctx, dir, *record); !st) return fail(st.error());
        return {};
      })) {
    return steps.failure();
  }
  p.line("Pelorin " + latest + " is installed");
  return Outcome::success({{"from_version", current}, {"to_version", latest}, {"upgraded", true}});
}

}  // namespace pelorin::standin
