#pragma once
// A loopback stand-in for the telemetry service inside a unit test: records
// every usage record posted to it. While it lives, PELORIN_DESKTOP_TELEMETRY_URL
// points at it and PELORIN_TELEMETRY is unset.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace pelorin::test {

class UsageCollector {
 public:
  UsageCollector();
  ~UsageCollector();
  UsageCollector(const UsageCollector&) = delete;
  UsageCollector& operator=(const UsageCollector&) = delete;

  // Waits for the record with `operation` to arrive.
  std::optional<nlohmann::json> wait_for(const std::string& operation,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<nlohmann::json> records();

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> records_;
  std::unique_ptr<ScopedEnv> url_, switch_;
};

}  // namespace pelorin::test
