/*
 * Works out a single phase for the panel and sends it as JSON through the shell. A busy operation
 * decides the phase first, then a missing deployment record, and only then the probe and the
 * pending start request. Taking a snapshot is not read-only: it can clear that request and record
 * a timeout as the last error.
 */
#include "app/status.h"

#include <nlohmann/json.hpp>

#include "app/operation_kinds.h"
#include "common/json_text.h"
#include "common/text.h"
#include "identity.h"
#include "instance/deployment.h"
#include "instance/health.h"
#include "instance/home.h"

namespace pelorin {

std::string_view busy_phase(std::string_view op) {
  const OperationKind* kind = find_operation_kind(op);
  // An operation that find_operation_kind does not know is shown as "starting".
  return kind ? kind->busy_phase : "starting";
}

Status status_snapshot(AppState& state, const SnapshotSources& sources) {
  const std::optional<Record> record = deployment_if_ready(sources.instance_dir);
  const std::optional<std::string> busy = state.busy_op.get();
  // The probe runs with no lock held, also while an operation is busy.
  const bool healthy = record && sources.probe(record->port);

  Status status;
  if (busy) {
    status.phase = busy_phase(*busy);
  } else if (!record) {
    status.phase = "not_installed";
  } else {
    // Reached only when idle and installed, so a deadline that passes during an operation is
    // noticed by the first snapshot after it.
    status.phase = state.start_requested_at.with([&](auto& requested) -> std::string {
      if (healthy) {
        // With the request cleared, a later failed probe reads "stopped" instead of "starting".
        requested.reset();
        return "running";
      }
      if (!requested) return "stopped";
      // The limit is inclusive: 599 s after the request is still "starting", 600 s is a timeout.
      if (sources.now() - *requested >= kStartDeadline) {
        requested.reset();
        // Nested on purpose: start_requested_at is always taken before last_error.
        state.last_error.set(std::string(kStartTimedOut));
        return "stopped";
      }
      return "starting";
    });
  }
  if (record) {
    status.version = record->core_version;
    status.endpoint = record->endpoint;
  }
  status.instance_dir = path_text(sources.instance_dir);
  // Read after the phase is settled, so a timeout found above appears in this same snapshot.
  status.last_error = state.last_error.get();
  status.app_version = identity::kVersion;
  return status;
}

Status status_snapshot(App& app) {
  return status_snapshot(app.state, SnapshotSources{desktop_instance_dir(), health_check,
                                                    [] { return std::chrono::steady_clock::now(); }});
}

std::string serialize_status(const Status& s) {
  using nlohmann::ordered_json;
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); };
  // The ordered type keeps insertion order; plain json would sort the keys.
  ordered_json j;
  j["phase"] = s.phase;
  j["version"] = text_or_null(s.version);
  j["endpoint"] = text_or_null(s.endpoint);
  j["instance_dir"] = s.instance_dir;
  j["last_error"] = text_or_null(s.last_error);
  j["app_version"] = s.app_version;
  return compact_json(j);
}

Status_ emit_status(Shell& shell, const Status& status) { return shell.emit("status", serialize_status(status)); }

}  // namespace pelorin
