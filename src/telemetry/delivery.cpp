/*
 * Sends usage records without making the caller wait for the network. start_delivery moves
 * endpoint and record into a heap object and passes it to a detached thread, which posts it
 * through post_telemetry_event, frees it and ends. The only shared state is the atomic count of
 * deliveries under way.
 */
#include "telemetry/delivery.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/http_client.h"
#include "common/json_text.h"
#include "common/text.h"
#include "identity.h"

namespace pelorin {

namespace {

constexpr long kTimeoutMs = 8000;
constexpr std::size_t kAnswerKept = 64 * 1024;  // the answer is not read anyway
constexpr size_t kStackSize = 2 * 1024 * 1024;

std::atomic<std::size_t> in_flight{0};

struct Delivery {
  std::string endpoint;
  nlohmann::json record;
};

void* delivery_main(void* arg) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(arg));
  post_telemetry_event(delivery->endpoint, delivery->record);
  // Freed before the count drops, so a count of zero means no delivery thread still holds a
  // record.
  delivery.reset();
  in_flight.fetch_sub(1);
  return nullptr;
}

}  // namespace

std::string telemetry_endpoint() {
  if (const char* value = std::getenv("PELORIN_DESKTOP_TELEMETRY_URL")) {
    const std::string_view text(value);
    if (lossy_utf8(text) == text) return std::string(text);
  }
  return identity::kTelemetryUrl;
}

void post_telemetry_event(const std::string& endpoint, const nlohmann::json& record) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.body = compact_json(record);
  request.content_type = "application/json";
  request.user_agent = std::string("pelorin-desktop/") + identity::kVersion;
  request.timeout = std::chrono::milliseconds(kTimeoutMs);
  request.max_body = kAnswerKept;
  (void)http_request(request);  // the outcome does not matter
}

bool start_delivery(std::string endpoint, nlohmann::json record) {
  // Done on the calling thread, before the new thread can make its request.
  init_http_client();
  auto delivery = std::make_unique<Delivery>(Delivery{std::move(endpoint), std::move(record)});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Counted before the thread exists: it may finish before pthread_create returns, and its
  // subtraction would then take the unsigned count below zero and wrap it.
  in_flight.fetch_add(1);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, delivery_main, delivery.get());
  pthread_attr_destroy(&attr);
  if (created != 0) {
    in_flight.fetch_sub(1);
    return false;
  }
  // Ownership is given up only after success; on the failure path above, the unique_ptr frees the
  // record. The thread may already have deleted the object, and release does not touch it.
  delivery.release();  // the thread owns it now
  return true;
}

std::size_t deliveries_in_flight() { return in_flight.load(); }

}  // namespace pelorin
