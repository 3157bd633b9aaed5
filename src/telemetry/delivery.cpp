#include "telemetry/delivery.h"

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "identity.h"

namespace pelorin {

namespace {

constexpr long kTimeoutMs = 8000;
constexpr size_t kStackSize = 2 * 1024 * 1024;

std::atomic<std::size_t> in_flight{0};

struct Delivery {
  std::string endpoint;
  nlohmann::json record;
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void* delivery_main(void* arg) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(arg));
  post_telemetry_event(delivery->endpoint, delivery->record);
  delivery.reset();
  in_flight.fetch_sub(1);
  return nullptr;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  init_curl_once();
  const std::string body = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string agent = std::string("pelorin-desktop/") + identity::kVersion;
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // send the body at once
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl);  // the outcome does not matter
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

bool start_delivery(std::string endpoint, nlohmann::json record) {
  init_curl_once();
  auto delivery = std::make_unique<Delivery>(Delivery{std::move(endpoint), std::move(record)});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  in_flight.fetch_add(1);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, delivery_main, delivery.get());
  pthread_attr_destroy(&attr);
  if (created != 0) {
    in_flight.fetch_sub(1);
    return false;
  }
  delivery.release();  // the thread owns it now
  return true;
}

std::size_t deliveries_in_flight() { return in_flight.load(); }

}  // namespace pelorin
