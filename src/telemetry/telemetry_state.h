#pragma once
// The usage-data switch and `telemetry.json`, the small state file behind it:
// the installation's identifier and the user's choice.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

struct TelemetryState {
  std::string instance_id;  // empty until the first event stores one
  bool disabled = false;    // the user switched usage data off

  bool operator==(const TelemetryState&) const = default;
};

// The most telemetry.json may hold (an identifier and a flag); a larger file
// cannot be read, and so counts as absent.
inline constexpr std::uint64_t kMaxTelemetryStateBytes = 64u << 10;

// `telemetry.json` in the per-application data directory, or none when that
// directory cannot be resolved.
std::optional<std::filesystem::path> resolve_telemetry_state_path(Shell& shell);

// The state a file's text holds, or none when the text counts as absent.
// Accepts an object with the members in any order, either one missing and
// other members ignored, or an array [instance_id, disabled] with trailing
// elements optional. Wrong types, null, a repeated member, a longer array,
// trailing text or anything that is not JSON give none.
std::optional<TelemetryState> parse_telemetry_state(std::string_view text);

// The file's written form: two-space indent, no final line break.
std::string serialize_telemetry_state(const TelemetryState& state);

// The stored state, or the defaults when there is no path or no usable file;
// a choice made with set_telemetry in this run replaces the stored `disabled`.
TelemetryState load_telemetry_state(Shell& shell);

// Writes the file (creating its directory); every failure is swallowed.
void save_telemetry_state(Shell& shell, const TelemetryState& state);

// False when PELORIN_TELEMETRY says 0, no, off or false (any case, white space
// around it ignored); otherwise the choice made in this run decides, else the
// stored one. Reads the file afresh on every call.
bool is_telemetry_enabled(Shell& shell);

// The panel's usage-data commands.
Result<bool> get_telemetry(Shell& shell);
// Always succeeds; the choice holds for the rest of the run even when the
// file cannot be written.
Status_ set_telemetry(Shell& shell, bool enabled);

}  // namespace pelorin
