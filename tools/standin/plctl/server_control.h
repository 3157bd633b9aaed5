#pragma once
// Starting and stopping the local server of an instance. The server runs
// detached in a session of its own; its pid is kept in the instance's
// pelorin.pid.
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "plctl/instance.h"
#include "plctl/report.h"

namespace pelorin::standin {

// The pid of this instance's server when one runs (checked against the
// process's own argument vector, so a stale pid file is never trusted).
std::optional<pid_t> running_server_pid(const fs::path& dir);

// Whether the server answers its health request with 200.
bool server_healthy(const Deployment& d);

// Starts the server and waits until it answers its health request. Data:
// pid, port, endpoint, already_running.
Result<nlohmann::json> start_server(const Context& ctx, const fs::path& dir, const Deployment& d);

// Stops the server (TERM, then KILL) and waits until its port is closed.
// Data: was_running.
Result<nlohmann::json> stop_server(const Context& ctx, const fs::path& dir, const Deployment& d);

// "running" when the server answers its health request, else "stopped".
std::string server_status(const Deployment& d);

}  // namespace pelorin::standin
