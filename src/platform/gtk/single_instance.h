#pragma once
// One launcher per user: the first launch holds a lock file and listens on a
// Unix socket, both named after the application identifier; a later launch
// hands its arguments and working directory to it and ends. A launch that
// finds the running instance on its way out waits for it to end and then
// runs itself, so no launch is lost. A launch that may only read the lock (a
// runtime folder turned read-only) still hands over to a running instance.
// A launch never runs unguarded: when the lock or the socket cannot be had,
// or the running instance does not answer in time, it ends with the reason.
//
// Not GApplication's uniqueness on the session bus: without a bus it quietly
// lets every launch run as the first one, and a launch
// that reaches the running instance while its main thread is busy with the
// exit clean-up fails ("Failed to register: ... NoReply", exit status 1)
// instead of starting once that instance is gone.
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/posix_io.h"

namespace pelorin {

// How long a later launch waits on the running instance.
struct InstanceLimits {
  // For its answer: it answers as soon as its main loop turns.
  std::chrono::milliseconds answer = std::chrono::seconds(10);
  // For its end, once it has said that it is ending (its exit clean-up may
  // take a minute and a half).
  std::chrono::milliseconds ending = std::chrono::seconds(150);
};

class SingleInstance {
 public:
  using OnLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The socket for `identifier`: in $XDG_RUNTIME_DIR when it is set, else in
  // `fallback_dir` (the per-application data directory).
  static std::filesystem::path socket_path(const std::string& identifier, const std::filesystem::path& fallback_dir);

  struct Acquired {
    std::unique_ptr<SingleInstance> primary;  // null: handed over to the running instance
  };
  // Becomes the running instance, or hands `args` and `cwd` to the one that
  // already runs. A socket left behind by a dead instance is replaced. When
  // the running instance ends without taking the launch, this waits for it
  // to be gone and tries again. Fails, leaving whatever it found in place,
  // when another kind of file holds the socket's or the lock's name, when
  // neither can be made, when the lock cannot be written and no instance
  // holds it, or when the running instance does not answer or end within
  // `limits`.
  static Result<Acquired> acquire(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                  const std::string& cwd, const InstanceLimits& limits = {});

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts accepting later launches on the default GLib main context;
  // `on_launch` is called there, on the main thread.
  void listen(OnLaunch on_launch);

  // The instance is ending (main thread): later launches are no longer
  // taken; each one is told to wait until this instance is gone, and then
  // starts.
  void leave();

  struct Shared;

 private:
  SingleInstance(int fd, int lock_fd, std::filesystem::path path);
  static Result<Acquired> become_primary(int lock, const std::filesystem::path& path, const sockaddr_un& addr);
  static int on_readable(int fd, unsigned condition, void* self);
  void accept_one();

  int fd_ = -1;
  int lock_fd_ = -1;
  std::filesystem::path path_;
  unsigned watch_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread waiter_;    // answers launches while the instance ends
  UniqueFd stop_waiter_;  // written to end it
};

// The message a later launch sends: the working directory, then each
// argument, each followed by a NUL byte.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd);
Result<std::pair<std::vector<std::string>, std::string>> decode_launch(const std::string& bytes);

}  // namespace pelorin
