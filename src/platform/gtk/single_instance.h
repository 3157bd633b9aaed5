#pragma once
// One launcher per user: the first launch listens on a Unix socket named
// after the application identifier; a later launch hands its arguments and
// working directory to it and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace pelorin {

class SingleInstance {
 public:
  using OnLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The socket for `identifier`: in $XDG_RUNTIME_DIR when it is set, else in
  // `fallback_dir` (the per-application data directory).
  static std::filesystem::path socket_path(const std::string& identifier,
                                           const std::filesystem::path& fallback_dir);

  struct Acquired {
    std::unique_ptr<SingleInstance> primary;  // null: handed over to the running instance
  };
  // Becomes the running instance, or hands `args` and `cwd` to the one that
  // already runs. A socket left behind by a dead instance is replaced.
  static Result<Acquired> acquire(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                  const std::string& cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts accepting later launches on the default GLib main context;
  // `on_launch` is called there, on the main thread.
  void listen(OnLaunch on_launch);

 private:
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static int on_readable(int fd, unsigned condition, void* self);
  void accept_one();

  int fd_ = -1;
  std::filesystem::path path_;
  unsigned watch_ = 0;
  std::shared_ptr<OnLaunch> on_launch_;
};

// The message a later launch sends: the working directory, then each
// argument, each followed by a NUL byte.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd);
Result<std::pair<std::vector<std::string>, std::string>> decode_launch(const std::string& bytes);

}  // namespace pelorin
