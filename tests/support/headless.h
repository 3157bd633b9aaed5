#pragma once
// Drives the headless shell as a child process: JSON lines in, JSON lines out.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::test {

std::string build_path(const std::string& name);  // a file in the build directory

class HeadlessLauncher {
 public:
  // env: extra or replaced variables for the child (a nullopt value unsets one).
  explicit HeadlessLauncher(std::map<std::string, std::optional<std::string>> env = {});
  ~HeadlessLauncher();

  void send(const nlohmann::json& line);
  void close_input();

  // Waits for the next output line that matches; earlier lines stay readable
  // through `lines()`. Returns nullopt on time-out or end of output.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends an invoke and waits for its reply.
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for the process to end; returns its exit status or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::vector<nlohmann::json> lines();
  std::string stderr_text();
  pid_t pid() const { return pid_; }

 private:
  void reader(int fd, bool is_stdout);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int next_id_ = 1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
  size_t cursor_ = 0;
  bool out_closed_ = false;
  std::string err_;
  std::thread out_thread_, err_thread_;
  std::optional<int> exit_status_;
};

}  // namespace pelorin::test
