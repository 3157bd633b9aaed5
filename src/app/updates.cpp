/*
 * Asks the control tool for version data and hands upgrades and migrations to start_op. The update
 * check waits for the tool and returns its answer, while upgrade and migrate return only what
 * start_op reports. A migration's directory and driver travel through shared slots, because
 * start_op is passed only the operation and its source.
 */
#include "app/updates.h"

#include <exception>

#include "app/instances.h"
#include "app/operations.h"
#include "instance/home.h"
#include "plctl/runner.h"
#include "telemetry/telemetry.h"

namespace pelorin {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<std::string> text_member(const json& data, const char* name) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ordered_json optional_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

}  // namespace

// For example, source_version "1.4.0" with latest_version "1.3.9" gives available = true, although
// the second is lower.
UpdateCheck read_update_check(const json& data) {
  UpdateCheck check;
  check.current = text_member(data, "source_version");
  check.latest = text_member(data, "latest_version");
  // Used only when latest_version is absent or not text; an empty string there still counts as
  // found.
  if (!check.latest) check.latest = text_member(data, "target_version");
  // Any difference counts: no version ordering is implied.
  check.available = check.current && check.latest && *check.current != *check.latest;
  return check;
}

ordered_json update_check_json(const UpdateCheck& check) {
  ordered_json out = ordered_json::object();
  out["current"] = optional_text(check.current);
  out["latest"] = optional_text(check.latest);
  out["available"] = check.available;
  return out;
}

Result<UpdateCheck> check_update(Shell& shell) {
  auto args = plctl_args("upgrade");
  args.push_back("--dry-run");
  auto data = run_plctl(shell, "check_update", std::move(args));

  // Recorded before the error return below, so failed checks are reported too.
  TelemetryEvent event{.operation = "check_update", .outcome = data ? "ok" : "error"};
  if (!data) event.error = data.error();
  track_event(shell, event.insert_feature("source", "settings"));

  if (!data) return fail(data.error());
  return read_update_check(*data);
}

std::uint64_t download_bytes() {
  try {
    return tools_cache_size();
  } catch (const std::exception&) {
    return 0;
  }
}

Status_ upgrade(App& app) { return start_op(app, "upgrade", "panel"); }

Status_ migrate(App& app, const std::string& from, const std::optional<std::string>& driver,
                const std::optional<std::string>& source) {
  // Both slots are filled before start_op, so the operation cannot start with an earlier
  // migration's values. A missing driver also overwrites the old one.
  migrate_source().set(directory_argument(from));
  migrate_driver().set(driver);
  return start_op(app, "migrate", source ? *source : "panel");
}

}  // namespace pelorin
