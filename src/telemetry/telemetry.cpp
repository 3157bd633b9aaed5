/*
 * Completes an event with facts about the machine and the installation and hands the resulting
 * JSON record to background delivery. track_event asks build_usage_record for the record and stops
 * there when the switch yields none. The control tool's version sits in one process-wide cell that
 * report_app_launch offers to before sending its own event, so that event can already carry it; a
 * record built while the cell is empty carries an empty text instead.
 */
#include "telemetry/telemetry.h"

#include <chrono>

#include "identity.h"
#include "instance/deployment.h"
#include "instance/home.h"
#include "platform/system_language.h"
#include "telemetry/delivery.h"
#include "telemetry/events.h"
#include "telemetry/telemetry_state.h"
#include "telemetry/uuid.h"

namespace pelorin {

namespace {

using nlohmann::json;

// The stored identifier when it is well formed; otherwise a fresh one, which
// is stored with the switch as loaded.
std::string checked_instance_id(Shell& shell) {
  TelemetryState state = load_telemetry_state(shell);
  if (is_well_formed_instance_id(state.instance_id)) return state.instance_id;
  state.instance_id = generate_uuid();
  // A failed save is not reported here, so the next event finds no usable identifier in the file
  // and generates another one.
  save_telemetry_state(shell, state);
  return state.instance_id;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<json> build_usage_record(Shell& shell, const TelemetryEvent& event) {
  if (!is_telemetry_enabled(shell)) return std::nullopt;

  json features = json::object();
  features["os"] = build_os();
  features["arch"] = build_arch();
  features["locale"] = usage_locale(prefers_chinese);
  const auto deployment = read_deployment(desktop_instance_dir());
  features["core_version"] = deployment ? deployment->core_version : std::string();
  features["plctl_version"] = plctl_version().get().value_or("");
  // Runs after the built-in facts, so the caller wins on a shared key: an event feature named
  // "locale" replaces the one computed above.
  for (const auto& [key, value] : event.features) features[key] = value;

  json record = json::object();
  record["event_type"] = "desktop_event";
  record["schema"] = 1;
  record["event_id"] = generate_uuid();
  record["instance_id"] = checked_instance_id(shell);
  record["version"] = identity::kVersion;
  record["operation"] = event.operation;
  record["outcome"] = event.outcome;
  record["duration_ms"] = event.duration_ms;
  record["error"] = event.error ? scrub_error(*event.error, user_home_text()) : std::string();
  record["timestamp"] = utc_timestamp(now_seconds());
  record["features"] = std::move(features);
  return record;
}

void track_event(Shell& shell, const TelemetryEvent& event) {
  auto record = build_usage_record(shell, event);
  if (!record) return;
  start_delivery(telemetry_endpoint(), std::move(*record));
}

SetOnceText& plctl_version() {
  // Constructed once, on first use, even when several threads arrive together; the cell's own
  // mutex guards the text from then on.
  static SetOnceText cell;
  return cell;
}

void report_app_launch(Shell& shell, const std::function<Result<json>()>& run_version) {
  const Result<json> data = run_version();
  // A failed run, data that is not an object or a version that is not a string leaves the cell as
  // it was.
  if (data && data->is_object()) {
    if (auto it = data->find("version"); it != data->end() && it->is_string())
      plctl_version().offer(it->get<std::string>());
  }
  track_event(shell, TelemetryEvent{.operation = "app_launch", .outcome = "ok"}.insert_feature("source", "startup"));
}

}  // namespace pelorin
