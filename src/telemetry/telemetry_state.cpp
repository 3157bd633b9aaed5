/*
 * Decides whether usage data may be sent and keeps that choice, with the installation's
 * identifier, in a small JSON file. Loading falls back to defaults when the file gives nothing
 * usable, then lays the choice made in this run over the stored flag. set_telemetry records the
 * choice in memory before it writes the file, so the two sources agree whenever the write succeeds
 * and memory prevails when it does not.
 */
#include "telemetry/telemetry_state.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/json_record.h"
#include "common/json_text.h"
#include "common/text.h"
#include "platform/posix_io.h"

namespace pelorin {

namespace {

using nlohmann::json;

constexpr const char* kFileName = "telemetry.json";
// The order of the names fixes the indexes parse_telemetry_state uses: field 0 is the identifier,
// field 1 the flag.
const RecordForm kStateForm{"telemetry state", {"instance_id", "disabled"}, 0, 2};

// Lowers ASCII letters only, so the process locale has no say: " OFF " matches as "off", while
// "disabled" does not match.
bool is_off_word(std::string_view value) {
  std::string lowered(trim_white_space(value));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false";
}

// The choices the user made in this run, by state file (and by application
// handle when there is no file): a choice holds for the rest of the run
// whether or not the file took it, so a switch-off is never lost to a
// read-only or full data folder.
class RunChoices {
 public:
  using Key = std::pair<const Shell*, std::filesystem::path>;

  // The handle is left null when there is a path, so two Shell objects that resolve to the same
  // file share one choice.
  static Key key_of(Shell& shell, const std::optional<std::filesystem::path>& path) {
    return path ? Key{nullptr, *path} : Key{&shell, {}};
  }
  void remember(const Key& key, bool disabled) {
    std::lock_guard lock(mutex_);
    disabled_[key] = disabled;
  }
  // None means no choice was made in this run. That differs from a remembered false, which
  // overrides a stored `disabled: true`.
  std::optional<bool> disabled(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto it = disabled_.find(key);
    return it == disabled_.end() ? std::nullopt : std::optional<bool>(it->second);
  }

 private:
  std::mutex mutex_;
  std::map<Key, bool> disabled_;
};

RunChoices& run_choices() {
  static RunChoices choices;
  return choices;
}

TelemetryState read_state_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  const auto text = read_regular_file(*path, kMaxTelemetryStateBytes);
  if (!text) return {};
  return parse_telemetry_state(*text).value_or(TelemetryState{});
}

}  // namespace

std::optional<std::filesystem::path> resolve_telemetry_state_path(Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return *dir / kFileName;
}

std::optional<TelemetryState> parse_telemetry_state(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return std::nullopt;
  auto fields = read_record(doc->root(), kStateForm);
  if (!fields) return std::nullopt;
  TelemetryState state;
  // An absent member keeps its default, but one of the wrong type rejects the whole text:
  // {"instance_id": "x", "disabled": 1} loses the identifier too.
  if (const auto& id = (*fields)[0]) {
    auto value = read_string(*id);
    if (!value) return std::nullopt;
    state.instance_id = std::move(*value);
  }
  if (const auto& disabled = (*fields)[1]) {
    auto value = read_bool(*disabled);
    if (!value) return std::nullopt;
    state.disabled = *value;
  }
  return state;
}

std::string serialize_telemetry_state(const TelemetryState& state) {
  // The pieces joined below put no quotes around the identifier, so json_string has to supply
  // them.
  const std::string id = json_string(state.instance_id);
  return "{\n  \"instance_id\": " + id + ",\n  \"disabled\": " + (state.disabled ? "true" : "false") + "\n}";
}

TelemetryState load_telemetry_state(Shell& shell) {
  const auto path = resolve_telemetry_state_path(shell);
  TelemetryState state = read_state_file(path);
  if (const auto chosen = run_choices().disabled(RunChoices::key_of(shell, path))) state.disabled = *chosen;
  return state;
}

void save_telemetry_state(Shell& shell, const TelemetryState& state) {
  const auto path = resolve_telemetry_state_path(shell);
  if (!path) return;
  std::error_code ec;
  // The overload with an error code reports a file-system failure without throwing; `ec` is not
  // read because saving is best effort.
  std::filesystem::create_directories(path->parent_path(), ec);
  // The installation's identifier stays private to the user, like settings.json.
  (void)replace_file(*path, serialize_telemetry_state(state), 0600);
}

bool is_telemetry_enabled(Shell& shell) {
  if (const char* value = std::getenv("PELORIN_TELEMETRY")) {
    const std::string_view text(value);
    // The variable can only switch usage data off: "1" or "on" falls through to the stored choice,
    // as does a value that lossy_utf8 would alter.
    if (lossy_utf8(text) == text && is_off_word(text)) return false;
  }
  return !load_telemetry_state(shell).disabled;
}

Result<bool> get_telemetry(Shell& shell) { return is_telemetry_enabled(shell); }

Status_ set_telemetry(Shell& shell, bool enabled) {
  // Loaded first so that the write below keeps the identifier; saving a default state would blank
  // it.
  TelemetryState state = load_telemetry_state(shell);
  state.disabled = !enabled;
  run_choices().remember(RunChoices::key_of(shell, resolve_telemetry_state_path(shell)), state.disabled);
  save_telemetry_state(shell, state);
  return {};
}

}  // namespace pelorin
