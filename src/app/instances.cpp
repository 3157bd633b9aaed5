/*
 * Narrows the control tool's listing to the installations that can be migrated into the desktop
 * instance, and asks the tool for a dry-run plan for one of them. A failed run is passed on as an
 * error, while a malformed listing counts as an empty one.
 */
#include "app/instances.h"

#include <sys/stat.h>

#include "app/install.h"
#include "common/text.h"
#include "instance/home.h"
#include "plctl/runner.h"

namespace pelorin {

namespace {

using nlohmann::json;

bool holds_deployment(const std::string& dir) {
  struct stat st {};
  const std::filesystem::path record = std::filesystem::path(dir) / "deployment.yaml";
  // stat follows links, so a link to a regular file counts too.
  return ::stat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

json migration_sources(const json& list_data, const std::filesystem::path& desktop_dir) {
  json kept = json::array();
  if (!list_data.is_object()) return kept;
  const auto instances = list_data.find("instances");
  if (instances == list_data.end() || !instances->is_array()) return kept;
  for (const json& entry : *instances) {
    if (!entry.is_object()) continue;
    // Only the exact text rules an entry out; one with no `status` stays in.
    if (const auto status = entry.find("status"); status != entry.end() && *status == "not_installed") continue;
    const auto dir = entry.find("dir");
    if (dir == entry.end() || !dir->is_string()) continue;
    const std::string& text = dir->get_ref<const std::string&>();
    if (!holds_deployment(text)) continue;
    if (same_path(text, desktop_dir)) continue;
    kept.push_back(entry);
  }
  return kept;
}

Result<json> list_instances(Shell& shell) {
  auto data = run_plctl(shell, "list", {"list"});
  if (!data) return fail(data.error());
  return migration_sources(*data, desktop_instance_dir());
}

// "-old" becomes "./-old", while "/srv/old" is unchanged.
std::string directory_argument(const std::string& dir) { return dir.starts_with('-') ? "./" + dir : dir; }

Result<json> migrate_plan(Shell& shell, const std::string& from) {
  std::vector<std::string> args{
      "migrate", "--from", directory_argument(from), "--to", path_text(desktop_instance_dir()), "--dry-run"};
  return run_plctl(shell, "migrate_plan", std::move(args));
}

}  // namespace pelorin
