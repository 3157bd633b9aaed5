/*
 * Runs an HTTP server on its own thread and keeps the body of each POST as JSON. The server thread
 * appends under the mutex and signals, while test threads wait on or copy the same list.
 */
#include "support/usage_collector.h"

namespace pelorin::test {

UsageCollector::UsageCollector() {
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // With exceptions off, a malformed body is stored as a discarded value, which wait_for passes
    // over because it is not an object.
    records_.push_back(nlohmann::json::parse(req.body, nullptr, false));
    changed_.notify_all();
    res.status = 204;
  });
  const int port = server_.bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, so its number is already known for the URL below.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!server_.is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  url_ = std::make_unique<ScopedEnv>("PELORIN_DESKTOP_TELEMETRY_URL",
                                     ("http://127.0.0.1:" + std::to_string(port) + "/api/v1/telemetry").c_str());
  switch_ = std::make_unique<ScopedEnv>("PELORIN_TELEMETRY", nullptr);
}

UsageCollector::~UsageCollector() {
  server_.stop();
  thread_.join();
}

std::optional<nlohmann::json> UsageCollector::wait_for(const std::string& operation,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  // The predicate runs before the first wait, so a record that came earlier is found at once.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& r : records_)
      if (r.is_object() && r.value("operation", "") == operation) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<nlohmann::json> UsageCollector::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace pelorin::test
