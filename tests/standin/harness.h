#pragma once
// Running the stand-ins from tests: one-shot runs with captured output,
// long-running children, loopback HTTP and port helpers.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ports.h"

namespace pelorin::test::standin {

namespace fs = std::filesystem;
using EnvList = std::vector<std::pair<std::string, std::string>>;

fs::path tool_path(const std::string& name);  // in the build directory

struct ToolRun {
  int exit_code = -1;  // -1 when a signal ended it
  bool timed_out = false;
  std::string out, err;
  // stdout parsed as one JSON document (discarded when it is not one).
  nlohmann::json json() const;
  std::vector<std::string> err_lines() const;
};

// Runs a program to its end with the test's environment plus `env`
// (overriding variables of the same name).
ToolRun run_tool(const fs::path& program, const std::vector<std::string>& args, const EnvList& env = {},
                 std::chrono::seconds limit = std::chrono::seconds(90));

// Runs plctl with "--output" "json" appended.
ToolRun run_plctl(std::vector<std::string> args, const EnvList& env = {});

// A long-running child whose standard output (and, when asked, standard
// error) can be read line by line. Killed and reaped when it goes.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& args, const EnvList& env = {},
        bool merge_stderr = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The wait status once the child has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

using pelorin::test::free_port;
using pelorin::test::port_refuses;

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, first one
  nlohmann::json json() const;                        // body as JSON, discarded if not
};

// One HTTP/1.0 exchange with 127.0.0.1:port; none when the exchange fails.
std::optional<HttpReply> http(std::uint16_t port, const std::string& method, const std::string& target,
                              const EnvList& headers = {}, const std::string& body = {});

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Ends the server whose pid is in the instance's pelorin.pid, when that pid
// still is a stand-in server, and waits until it is gone.
void kill_server_by_pid_file(const fs::path& instance_dir);

}  // namespace pelorin::test::standin
