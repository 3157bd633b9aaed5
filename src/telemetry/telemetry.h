#pragma once
// Usage events: what lifecycle operations, settings changes and commands
// report, completed with a few facts about the machine and the installation
// and posted in the background unless usage data is switched off.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

struct TelemetryEvent {
  std::string operation;          // e.g. "start", "configure", "app_launch"
  std::string outcome;            // "ok" or "error"
  std::uint64_t duration_ms = 0;  // 0 where the caller does not measure
  std::optional<std::string> error{};
  std::map<std::string, nlohmann::json> features{};  // the caller's extra facts

  // Sets a text feature (replacing an existing key) and hands the event back,
  // so calls chain.
  TelemetryEvent& insert_feature(std::string key, std::string value) & {
    features[std::move(key)] = std::move(value);
    return *this;
  }
  TelemetryEvent&& insert_feature(std::string key, std::string value) && {
    return std::move(insert_feature(std::move(key), std::move(value)));
  }
  TelemetryEvent& insert_feature_str(const std::string& key, const std::string& value) & {
    features[key] = value;
    return *this;
  }
  TelemetryEvent&& insert_feature_str(const std::string& key, const std::string& value) && {
    return std::move(insert_feature_str(key, value));
  }
};

// The `desktop_event` record for an event, or none when usage data is
// switched off (then nothing is read for the identifier and nothing is
// written). Runs on the caller's thread: reads the environment,
// `telemetry.json` (storing a fresh identifier when the stored one is missing
// or malformed), the deployment record and, failing the locale variables, the
// system's language list.
std::optional<nlohmann::json> build_usage_record(Shell& shell, const TelemetryEvent& event);

// Sends the event unless usage data is switched off. Never fails and never
// waits for the network: the POST runs on a detached thread of its own.
void track_event(Shell& shell, const TelemetryEvent& event);

// A text that can be set once and never changes afterwards.
class SetOnceText {
 public:
  // Stores the text when none is stored yet; answers whether it was stored.
  bool offer(std::string text) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(text);
    return true;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// PLCTL_VERSION: the control tool's version, learnt at start-up and sent with
// every later event.
SetOnceText& plctl_version();

// The start-up task: learns the control tool's version with `plctl version`
// and sends the `app_launch` event, whether or not the version run worked.
void report_app_launch(Shell& shell);

// The same with the version run supplied by the caller: it gives the run's
// envelope data or its error.
void report_app_launch(Shell& shell, const std::function<Result<nlohmann::json>()>& run_version);

}  // namespace pelorin
