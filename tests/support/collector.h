#pragma once
// The telemetry collector stand-in as a child process on a loopback port,
// stopped with the object.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

class Collector {
 public:
  explicit Collector(std::filesystem::path out_file);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::uint16_t port() const { return port_; }
  // The address to give the launcher in PELORIN_DESKTOP_TELEMETRY_URL.
  std::string url() const;
  // Every record received so far.
  std::vector<nlohmann::json> records() const;
  // Waits until a record matches; nullopt on time-out.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Ends the stand-in server of an instance directory, found by its pid file,
// if it still runs.
void kill_standin_server(const std::filesystem::path& instance_dir);

}  // namespace pelorin::test
