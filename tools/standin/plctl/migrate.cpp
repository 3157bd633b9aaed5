/*
 * Moves the data of one installed instance into another, or only plans it with --dry-run. Both
 * ways begin with the same checks and use data_files for the list of what moves. The real run is a
 * chain of Steps that stops at the first failure: check, stop source, stop target, copy, record,
 * start target. The order matters, because both servers must be down before files are copied, and
 * the source is marked as migrated only after the copy succeeded. Completed steps are not rolled
 * back.
 */
#include "plctl/migrate.h"

#include <vector>

#include "common/files.h"
#include "plctl/instance.h"
#include "plctl/server_control.h"

namespace pelorin::standin {

namespace {

// Files of the source's data folder that move; its configuration, launcher
// key and sessions belong to the source installation and stay.
std::vector<fs::path> data_files(const fs::path& dir) {
  // Paths are kept relative to the data folder, so the same list can be joined to the source and
  // to the target. A missing data folder gives an empty list.
  std::vector<fs::path> files;
  const fs::path data = dir / "data";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so a link to a file would pass without the separate
    // is_symlink test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    fs::path rel = it->path().lexically_relative(data);
    std::string top = rel.begin()->string();
    // Only the first path component is compared: "config.yaml" is left out, but
    // "plugins/config.yaml" has the top "plugins" and is copied.
    if (top == "config.yaml" || top == "desktop-launcher.key" || top == "standin-sessions.json") continue;
    files.push_back(rel);
  }
  return files;
}

std::uint64_t total_size(const fs::path& base, const std::vector<fs::path>& files) {
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    std::error_code ec;
    auto size = fs::file_size(base / f, ec);
    // A file whose size cannot be read counts as zero bytes and does not fail the sum.
    if (!ec) bytes += size;
  }
  return bytes;
}

bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  // Canonical paths reveal that two spellings, such as a symlink and its destination, are one
  // directory. canonical fails for a path that does not exist; then the normalized paths are
  // compared as they are.
  if (!ea && !eb) return ca == cb;
  return a == b;
}

}  // namespace

Outcome run_migrate(const Context& ctx, const Args& args) {
  const fs::path from = normalize_dir(*args.value("--from"));
  const fs::path to = normalize_dir(*args.value("--to"));
  const bool dry = args.flag("--dry-run");
  const auto& p = ctx.progress;
  if (same_dir(from, to)) return Outcome::failure("the source and the target are the same instance", "check");
  auto source = installed_deployment(from);
  if (!source) return Outcome::failure(source.error(), "check");
  // Not checked yet, because a dry run accepts a missing target and turns it into a warning. The
  // real run rejects it further down.
  auto target = installed_deployment(to);

  if (dry) {
    if (ctx.sw.fails("migrate-dry-run") || ctx.sw.fails("migrate")) {
      return Outcome::failure("cannot plan the migration (simulated failure, PLCTL_STANDIN_FAIL_STEP)",
                              "migrate-dry-run");
    }
    auto files = data_files(from);
    const std::string status = server_status(*source);
    nlohmann::json warnings = nlohmann::json::array();
    if (status == "running") warnings.push_back("the source instance is running; it will be stopped first");
    if (!source->migrated_to.empty())
      warnings.push_back("this instance was already migrated to " + source->migrated_to);
    // The versions can be compared only when the target has a record, so a missing target is
    // handled first.
    if (!target) {
      warnings.push_back("the target is not installed yet; it has to be installed first");
    } else if (target->core_version != source->core_version) {
      warnings.push_back("the data comes from Pelorin " + source->core_version + " and will be used with Pelorin " +
                         target->core_version);
    }
    nlohmann::json target_info = {{"dir", to.string()}, {"installed", target.has_value()}};
    if (target) target_info["core_version"] = target->core_version;
    p.line("Planned the migration of " + std::to_string(files.size()) + " files from " + from.string());
    return Outcome::success({{"source",
                              {{"dir", from.string()},
                               {"name", source->name},
                               {"driver", source->driver},
                               {"core_version", source->core_version},
                               {"port", source->port},
                               {"status", status}}},
                             {"target", target_info},
                             {"copied", {{"files", files.size()}, {"bytes", total_size(from / "data", files)}}},
                             {"warnings", warnings}});
  }

  // Placed after the dry-run branch, so planning needs no confirmation.
  if (!args.flag("--yes")) return Outcome::usage("migrate changes this computer; confirm with --yes");
  if (!target) return Outcome::failure("the target is not installed: " + target.error(), "check");

  Steps steps(ctx, "migrate");
  // Declared outside the steps because the check step fills both, the copy step walks the list and
  // the final outcome reports the totals.
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  if (!steps.run("migrate-check", p.tr("Check instances", "检查实例"), [&]() -> Status_ {
        files = data_files(from);
        bytes = total_size(from / "data", files);
        p.line("Source " + from.string() + " (" + source->driver + ", Pelorin " + source->core_version + ")");
        return {};
      })) {
    return steps.failure();
  }
  // The source goes down first so that its server does not change files while they are copied.
  // stop_server also succeeds when nothing is running, so a stopped source passes this step.
  if (!steps.run("migrate-stop-source", p.tr("Stop the source instance", "停止源实例"), [&]() -> Status_ {
        if (auto st = stop_server(ctx, from, *source); !st) return fail(st.error());
        return {};
      })) {
    return steps.failure();
  }
  if (!steps.run("migrate-stop-target", p.tr("Stop Pelorin", "停止 Pelorin"), [&]() -> Status_ {
        // stop_server returns a Result with JSON data while a step body returns a Status_, so just
        // the error text is passed on.
        if (auto st = stop_server(ctx, to, *target); !st) return fail(st.error());
        return {};
      })) {
    return steps.failure();
  }
  if (!steps.run("migrate-copy", p.tr("Copy data", "复制数据"), [&]() -> Status_ {
        for (const auto& rel : files) {
          std::error_code ec;
          fs::create_directories((to / "data" / rel).parent_path(), ec);
          // create_directories returns false for a folder that already exists, which is no error;
          // that is why ec is tested and not the return value.
          if (ec) return fail("cannot create " + (to / "data" / rel).parent_path().string() + ": " + ec.message());
          // Files of the same name in the target are replaced, while files found only in the
          // target stay. The first error ends the step and leaves the files copied so far in
          // place.
          fs::copy_file(from / "data" / rel, to / "data" / rel, fs::copy_options::overwrite_existing, ec);
          if (ec) return fail("cannot copy " + rel.string() + ": " + ec.message());
        }
        p.line("Copied " + std::to_string(files.size()) + " files");
        return {};
      })) {
    return steps.failure();
  }
  if (!steps.run("migrate-record", p.tr("Record the migration", "记录迁移"), [&]() -> Status_ {
        // Rewrites the whole source record with the new field. If the target then fails to start,
        // this mark stays, and a later dry run warns that the instance was already migrated.
        source->migrated_to = to.string();
        if (auto st = write_deployment(from, *source); !st) return st;
        append_instance_log(to, "INFO", "pelorin.installer", "installer/migrate.cc:143",
                            "data migrated from " + from.string());
        return {};
      })) {
    return steps.failure();
  }
  // Only the target is started; the source stays stopped after a migration.
  if (!steps.run("migrate-start", p.tr("Start Pelorin", "启动 Pelorin"), [&]() -> Status_ {
        if (auto st = start_server(ctx, to, *target); !st) return fail(st.error());
        return {};
      })) {
    return steps.failure();
  }
  return Outcome::success(
      {{"source", from.string()}, {"target", to.string()}, {"copied", {{"files", files.size()}, {"bytes", bytes}}}});
}

}  // namespace pelorin::standin
