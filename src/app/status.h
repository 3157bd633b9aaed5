#pragma once
// The status snapshot: installation, running operation and one health probe,
// combined into the phase that drives the panel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace pelorin {

struct Status {
  std::string phase;
  std::optional<std::string> version;
  std::optional<std::string> endpoint;
  std::string instance_dir;
  std::optional<std::string> last_error;
  std::string app_version;
};

inline constexpr std::chrono::seconds kStartDeadline{600};
inline constexpr const char* kStartTimedOut =
    "Pelorin did not become healthy in time. Open the logs folder to see why.";

// The phase shown while the named operation holds the guard.
std::string_view busy_phase(std::string_view op);

// What a snapshot reads from outside AppState; tests replace the probe and
// the clock.
struct SnapshotSources {
  std::filesystem::path instance_dir;
  std::function<bool(std::uint16_t)> probe;
  std::function<std::chrono::steady_clock::time_point()> now;
};

Status status_snapshot(AppState& state, const SnapshotSources& sources);
// The desktop instance, the real probe and the monotonic clock.
Status status_snapshot(App& app);

// Compact JSON, members in field order, absent values as null.
std::string serialize_status(const Status& status);

// Sends the "status" event to every web view and listener.
Status_ emit_status(Shell& shell, const Status& status);

}  // namespace pelorin
