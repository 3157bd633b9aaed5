#pragma once
// The addresses the local server stand-in answers.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "server/broker.h"

namespace pelorin::standin {

struct ServerState {
  std::filesystem::path instance_dir;
  int port = 0;
  std::string base;  // http://127.0.0.1:PORT
  std::chrono::steady_clock::time_point started_at;
  std::chrono::milliseconds health_delay{0};  // /healthz answers 503 until then
  Broker* broker = nullptr;
};

void add_routes(httplib::Server& server, ServerState& state);

}  // namespace pelorin::standin
