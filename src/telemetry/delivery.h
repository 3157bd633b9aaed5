#pragma once
// Delivery of usage records: one POST per record, each from a detached thread
// of its own, fire and forget.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace pelorin {

// PELORIN_DESKTOP_TELEMETRY_URL exactly as given when it is set and valid
// UTF-8, else the maker's telemetry service of this build.
std::string telemetry_endpoint();

// One POST of the record as compact JSON, with an overall limit of 8 seconds
// and never through a proxy. The answer and every failure are ignored.
void post_telemetry_event(const std::string& endpoint, const nlohmann::json& record);

// Starts a detached thread that owns the endpoint and the record and posts
// it. False when the system refused the thread; the record is then dropped.
bool start_delivery(std::string endpoint, nlohmann::json record);

// Delivery threads started and not yet ended (for tests and diagnostics).
std::size_t deliveries_in_flight();

}  // namespace pelorin
