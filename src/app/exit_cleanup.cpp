#include "app/exit_cleanup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/lifecycle_events.h"
#include "instance/deployment.h"
#include "instance/home.h"
#include "plctl/runner.h"

extern char** environ;

namespace pelorin {

namespace {

// Runs `kill -TERM <pid>` (found through PATH) with its standard streams on
// the null device and waits for it; its outcome does not matter.
void send_term(std::int32_t pid) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string id = std::to_string(pid);
  char name[] = "kill";
  char signal[] = "-TERM";
  char* argv[] = {name, signal, id.data(), nullptr};
  pid_t child = -1;
  const int rc = posix_spawnp(&child, "kill", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// Sends TERM to the tool child of the running operation and waits until the
// runner has let go of it, or until the limit has passed. A later child of
// the same operation (the install flow runs several) is signalled once too.
void end_running_child(const ExitLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.child_wait;
  std::optional<std::int32_t> signalled;
  for (;;) {
    const std::optional<std::int32_t> pid = lock_running_pid().get();
    if (!pid) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!signalled || *signalled != *pid) {
      // An id of 0 or below would name a process group, this launcher's
      // own among them: never signal one.
      if (*pid > 0) send_term(*pid);
      signalled = *pid;
    }
    std::this_thread::sleep_for(limits.child_poll);
  }
}

}  // namespace

void exit_cleanup(App& app, const ExitLimits& limits) {
  // At most once; a quit that stopped the server has set the flag already.
  if (app.state.exit_cleanup_done.exchange(true)) return;

  hide_all_windows(app);
  end_running_child(limits);

  const auto dir = desktop_instance_dir();
  if (!read_deployment(dir)) return;
  if (auto stopped = sync_run_plctl(app.shell, {"stop"}, limits.stop_seconds); !stopped) {
    std::fprintf(stderr, "failed to stop Pelorin on exit: %s\n", stopped.error().c_str());
    std::fflush(stderr);
  }
  if (install_pending(dir)) (void)sync_run_plctl(app.shell, {"autostart", "disable"}, limits.autostart_seconds);
}

}  // namespace pelorin
