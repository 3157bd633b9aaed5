/*
 * Answers the list command, either from a prepared JSON file or by looking through the instances
 * folder of the Pelorin home. In the second case the directories are collected, sorted and turned
 * one by one into entries, whose status comes from the marker, the record and a live request to
 * the server.
 */
#include "plctl/listing.h"

#include <algorithm>

#include "common/files.h"
#include "plctl/instance.h"
#include "plctl/server_control.h"

namespace pelorin::standin {

namespace {

nlohmann::json entry_for(const fs::path& dir) {
  nlohmann::json entry = {{"name", dir.filename().string()}, {"dir", dir.string()}};
  // The order of the checks decides the status: no marker gives "not_installed", a marker with an
  // unreadable record gives "unknown", and only a readable, installed record gets the full entry.
  if (!is_managed(dir)) {
    entry["status"] = "not_installed";
    return entry;
  }
  auto record = read_deployment(dir);
  if (!record) {
    entry["status"] = "unknown";
    return entry;
  }
  if (record->uninstalled) {
    entry["status"] = "not_installed";
    return entry;
  }
  entry["name"] = record->name;
  entry["status"] = server_status(*record);
  entry["port"] = record->port;
  entry["endpoint"] = record->endpoint;
  entry["core_version"] = record->core_version;
  entry["driver"] = record->driver;
  if (!record->migrated_to.empty()) entry["migrated_to"] = record->migrated_to;
  return entry;
}

}  // namespace

Outcome run_list(const Context& ctx, const Args&) {
  if (ctx.sw.fails("list")) return Outcome::failure("simulated failure (PLCTL_STANDIN_FAIL_STEP)", "list");
  const fs::path home = pelorin_home();

  if (!ctx.sw.list_file.empty()) {
    auto text = read_text(ctx.sw.list_file);
    if (!text) return Outcome::failure("cannot read " + ctx.sw.list_file, "list");
    // With exceptions off, invalid JSON yields a discarded value that is neither array nor object,
    // so it ends in the error below.
    nlohmann::json given = nlohmann::json::parse(*text, nullptr, false);
    if (given.is_array()) return Outcome::success({{"home", home.string()}, {"instances", given}});
    if (given.is_object()) return Outcome::success(given);
    return Outcome::failure(ctx.sw.list_file + " holds neither a JSON array nor an object", "list");
  }

  std::vector<fs::path> dirs;
  // A missing instances folder sets ec, the loop is skipped and the command succeeds with an empty
  // list.
  std::error_code ec;
  for (auto it = fs::directory_iterator(home / "instances", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting keeps the output stable between runs.
  std::sort(dirs.begin(), dirs.end());
  nlohmann::json instances = nlohmann::json::array();
  for (const auto& d : dirs) instances.push_back(entry_for(d));
  ctx.progress.line("Instances in " + (home / "instances").string() + ": " + std::to_string(instances.size()));
  return Outcome::success({{"home", home.string()}, {"instances", instances}});
}

}  // namespace pelorin::standin
