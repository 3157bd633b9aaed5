// The single-instance socket: hand-over of a later launch, stale sockets,
// paths held by something else, instances that do not answer, and the
// message format.
#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

TEST(LaunchMessage, RoundTripsArgumentsAsBytes) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"pelorin-desktop"}, {"a b", "", "--flag=x"}, {"\xff\xfe not utf-8", "ü"}};
  for (const auto& args : cases) {
    auto decoded = decode_launch(encode_launch(args, "/work dir"));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->first, args);
    EXPECT_EQ(decoded->second, "/work dir");
  }
  EXPECT_FALSE(decode_launch(""));
  EXPECT_FALSE(decode_launch(std::string("/cwd\0arg", 8)));  // cut short
}

// Runs the default main context until `done` or a generous deadline.
bool iterate_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE), usleep(2000);
  return done();
}

TEST(SingleInstance, LaterLaunchIsHandedToTheFirst) {
  TempDir dir;
  const auto sock = dir / "app.sock";
  auto first = SingleInstance::acquire(sock, {"first"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  std::vector<std::string> got_args;
  std::string got_cwd;
  bool called = false;
  first->primary->listen([&](std::vector<std::string> args, std::string cwd) {
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    called = true;
  });

  // The later launch blocks until the first answers, so it runs on a thread
  // while this one runs the main context.
  Result<SingleInstance::Acquired> second = fail("not run");
  std::thread launcher([&] { second = SingleInstance::acquire(sock, {"pelorin-desktop", "--x", "a b"}, "/tmp/w"); });
  ASSERT_TRUE(iterate_until([&] { return called; }));
  launcher.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);
  EXPECT_EQ(got_args, (std::vector<std::string>{"pelorin-desktop", "--x", "a b"}));
  EXPECT_EQ(got_cwd, "/tmp/w");

  // The first instance removes its socket when it ends.
  first->primary.reset();
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// The running instance is busy ending (its main loop no longer turns) when
// a later launch arrives: the launch waits and then becomes the instance.
TEST(SingleInstance, LaunchThatTheEndingInstanceNeverTookRunsAfterIt) {
  TempDir dir;
  const auto sock = dir / "app.sock";
  auto first = SingleInstance::acquire(sock, {"first"}, "/");
  ASSERT_TRUE(first && first->primary);
  bool called = false;
  first->primary->listen([&](std::vector<std::string>, std::string) { called = true; });

  std::atomic<bool> done{false};
  Result<SingleInstance::Acquired> second = fail("not run");
  std::thread launcher([&] {
    second = SingleInstance::acquire(sock, {"second"}, "/w");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the later launch waits for an answer";
  first->primary.reset();  // the first instance ends without having answered
  launcher.join();
  EXPECT_FALSE(called);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->primary) << "the later launch runs once the first is gone";
}

TEST(SingleInstance, LeavingInstanceLetsLaterLaunchesStartAfterIt) {
  TempDir dir;
  const auto sock = dir / "app.sock";
  auto first = SingleInstance::acquire(sock, {"first"}, "/");
  ASSERT_TRUE(first && first->primary);
  int calls = 0;
  first->primary->listen([&](std::vector<std::string>, std::string) { ++calls; });
  first->primary->leave();

  // Two launches while the first ends; its main loop still turns here.
  std::atomic<int> done{0}, handed{0};
  std::array<Result<SingleInstance::Acquired>, 2> later{fail("not run"), fail("not run")};
  std::vector<std::thread> launchers;
  for (int i = 0; i < 2; ++i)
    launchers.emplace_back([&, i] {
      later[i] = SingleInstance::acquire(sock, {"later"}, "/w");
      if (later[i] && later[i]->primary)
        later[i]->primary->listen([&](std::vector<std::string>, std::string) { ++handed; });
      ++done;
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE), usleep(2000);
  EXPECT_EQ(calls, 0) << "an ending instance shows nothing";
  EXPECT_EQ(done, 0);

  // The first ends: exactly one later launch becomes the instance; the other
  // is handed to it.
  first->primary.reset();
  ASSERT_TRUE(iterate_until([&] { return done == 2; }));
  for (auto& t : launchers) t.join();
  ASSERT_TRUE(later[0] && later[1]);
  EXPECT_EQ(static_cast<bool>(later[0]->primary) + static_cast<bool>(later[1]->primary), 1);
  EXPECT_EQ(handed, 1);
}

TEST(SingleInstance, StaleSocketIsReplaced) {
  TempDir dir;
  const auto sock = dir / "app.sock";
  // A socket file that nobody listens on, as a crashed instance leaves it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(sock));

  auto acquired = SingleInstance::acquire(sock, {"x"}, "/");
  ASSERT_TRUE(acquired) << acquired.error();
  EXPECT_TRUE(acquired->primary);
}

// Whatever holds the socket's or the lock's name, two launches never give two
// instances: either the second is handed to the first, or both end with the
// reason and leave what they found in place.
TEST(SingleInstance, NeverTwoInstancesWhateverThePathsHold) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& dir)> prepare;  // gives the socket path
    const char* refusal;                                                             // nullptr: the launches work
  };
  const Case cases[] = {
      {"a regular file at the socket path",
       [](const auto& d) {
         write_file(d / "app.sock", "kept");
         return d / "app.sock";
       },
       "app.sock is a regular file, not the single-instance socket: remove it, then start again"},
      {"a directory at the socket path",
       [](const auto& d) {
         std::filesystem::create_directories(d / "app.sock" / "inside");
         return d / "app.sock";
       },
       "app.sock is a directory, not the single-instance socket"},
      {"a dangling symbolic link at the socket path",
       [](const auto& d) {
         std::filesystem::create_symlink(d / "nowhere", d / "app.sock");
         return d / "app.sock";
       },
       "app.sock is a symbolic link, not the single-instance socket"},
      {"a symbolic link at the lock path",
       [](const auto& d) {
         write_file(d / "target", "kept");
         std::filesystem::create_symlink(d / "target", d / "app.lock");
         return d / "app.sock";
       },
       "app.lock is a symbolic link, not the single-instance lock file"},
      {"a directory at the lock path",
       [](const auto& d) {
         std::filesystem::create_directories(d / "app.lock");
         return d / "app.sock";
       },
       "app.lock is a directory, not the single-instance lock file"},
      {"a missing folder", [](const auto& d) { return d / "missing" / "app.sock"; },
       "cannot open the single-instance lock"},
      {"a socket path too long for an address (a long home, no runtime directory)",
       [](const auto& d) {
         const auto deep = d / std::string(100, 'h') / ".local/share/app.pelorin.desktop";
         std::filesystem::create_directories(deep);
         return deep / "app.pelorin.desktop.sock";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto sock = c.prepare(dir.path());
    auto first = SingleInstance::acquire(sock, {"first"}, "/");
    Result<SingleInstance::Acquired> second = fail("not run");
    bool handed = false;
    if (first && first->primary) {
      first->primary->listen([&](std::vector<std::string>, std::string) { handed = true; });
      std::thread launcher([&] { second = SingleInstance::acquire(sock, {"second"}, "/"); });
      iterate_until([&] { return handed; });
      launcher.join();
    } else {
      second = SingleInstance::acquire(sock, {"second"}, "/");
    }
    const int instances = (first && first->primary) + (second && second->primary);
    EXPECT_LE(instances, 1);
    if (!c.refusal) {
      ASSERT_TRUE(first) << first.error();
      EXPECT_TRUE(first->primary);
      ASSERT_TRUE(second) << second.error();
      EXPECT_TRUE(handed) << "the second launch is handed to the first";
      continue;
    }
    for (auto* launch : {&first, &second}) {
      ASSERT_FALSE(*launch);
      EXPECT_NE(launch->error().find(c.refusal), std::string::npos) << launch->error();
    }
  }
}

TEST(SingleInstance, WhatIsInTheWayStaysInPlace) {
  TempDir dir;
  write_file(dir / "target", "kept");
  std::filesystem::create_symlink(dir / "target", dir / "app.lock");
  write_file(dir / "app.sock", "kept too");
  EXPECT_FALSE(SingleInstance::acquire(dir / "app.sock", {}, "/"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "app.lock"));
  EXPECT_EQ(read_file(dir / "target"), "kept");

  std::filesystem::remove(dir / "app.lock");
  EXPECT_FALSE(SingleInstance::acquire(dir / "app.sock", {}, "/"));
  EXPECT_EQ(read_file(dir / "app.sock"), "kept too");
}

// A running instance stopped with SIGSTOP takes no launch: each later launch
// ends within its limit, even when more of them come than its socket queues.
TEST(SingleInstance, LaunchesFacingAStoppedInstanceEndWithinTheLimit) {
  TempDir dir;
  const auto sock = dir / "app.sock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    auto running = SingleInstance::acquire(sock, {"running"}, "/");
    if (!running || !running->primary) _exit(3);
    running->primary->listen([](std::vector<std::string>, std::string) {});
    (void)write(ready[1], "r", 1);
    for (;;) g_main_context_iteration(nullptr, TRUE);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  // Running, it takes a launch.
  auto taken = SingleInstance::acquire(sock, {"later"}, "/");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(taken->primary);

  ASSERT_EQ(kill(child, SIGSTOP), 0);
  const InstanceLimits limits{.answer = std::chrono::milliseconds(500), .ending = std::chrono::seconds(2)};
  constexpr int kLaunches = 12;  // more than the socket queues
  std::array<std::optional<Result<SingleInstance::Acquired>>, kLaunches> later;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> launchers;
  for (int i = 0; i < kLaunches; ++i)
    launchers.emplace_back([&, i] { later[i] = SingleInstance::acquire(sock, {"later"}, "/", limits); });
  for (auto& t : launchers) t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_LT(took, std::chrono::seconds(10)) << "no launch waits on a stopped instance for long";
  for (const auto& r : later) {
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r) << "a launch ran beside a stopped instance";
    EXPECT_TRUE(r->error().find("did not answer within 1 s; it may be stopped or hung") != std::string::npos ||
                r->error().find("did not take launches within 1 s") != std::string::npos)
        << r->error();
  }
  auto next = SingleInstance::acquire(sock, {"next"}, "/");
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->primary) << "once the stopped instance is gone, the next launch runs";
}

// An instance that says it is ending but never ends holds a launch no longer
// than the limit.
TEST(SingleInstance, AnInstanceThatNeverEndsHoldsALaunchOnlyForTheLimit) {
  TempDir dir;
  const auto sock = dir / "app.sock";
  auto first = SingleInstance::acquire(sock, {"first"}, "/");
  ASSERT_TRUE(first && first->primary);
  first->primary->listen([](std::vector<std::string>, std::string) {});
  first->primary->leave();  // its main loop stops turning here

  const auto started = std::chrono::steady_clock::now();
  auto later = SingleInstance::acquire(
      sock, {"later"}, "/", {.answer = std::chrono::milliseconds(300), .ending = std::chrono::milliseconds(800)});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().find("has not ended within 1 s"), std::string::npos) << later.error();
  EXPECT_GE(took, std::chrono::milliseconds(800)) << "it was told to wait past the answer limit";
  EXPECT_LT(took, std::chrono::seconds(5));
}

// What a launch made in a read-only view of the socket's folder came to:
// "handed", "primary", or its error. The view is a read-only bind mount in a
// mount namespace of a child process of its own, so the rest of the test
// keeps writing there; nullopt when this system lets no process make one.
// The default main context turns while the launch runs, and `tick` with it.
std::optional<std::string> launch_in_read_only_view(const std::filesystem::path& sock,
                                                    const std::function<void()>& tick = {}) {
  const std::string folder = sock.parent_path().string();
  constexpr int kNoView = 77;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    // A launch is a process of its own: it holds none of the test's
    // descriptors, the running instance's lock among them.
    if (out[1] > 3) close_range(3, out[1] - 1, 0);
    close_range(out[1] + 1, ~0U, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(kNoView);
    auto launch = SingleInstance::acquire(sock, {"pelorin-desktop", "--later"}, "/w");
    const std::string text = !launch ? launch.error() : launch->primary ? "primary" : "handed";
    (void)write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool open = true; open && std::chrono::steady_clock::now() < deadline;) {
    g_main_context_iteration(nullptr, FALSE);
    if (tick) tick();
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 2) <= 0) continue;
    char buf[512];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    open = n > 0 || (n < 0 && errno == EINTR);
  }
  close(out[0]);
  kill(child, SIGKILL);  // only if it hangs past the deadline
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoView) return std::nullopt;
  return text;
}

// The runtime folder turns read-only under a running instance whose window
// is hidden: a later launch cannot open the lock for writing, yet the
// instance still answers on its socket, so each launch is handed to it.
TEST(SingleInstance, LaunchInAReadOnlyFolderIsHandedToTheRunningInstance) {
  TempDir dir;
  const auto sock = dir / "app.sock";
  auto first = SingleInstance::acquire(sock, {"first"}, "/");
  ASSERT_TRUE(first && first->primary);
  int calls = 0;
  std::vector<std::string> got_args;
  std::string got_cwd;
  first->primary->listen([&](std::vector<std::string> args, std::string cwd) {
    ++calls;
    got_args = std::move(args);
    got_cwd = std::move(cwd);
  });
  for (int i = 0; i < 3; ++i) {
    auto launch = launch_in_read_only_view(sock);
    if (!launch) GTEST_SKIP() << "this system lets no test make a read-only view";
    EXPECT_EQ(*launch, "handed");
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(got_args, (std::vector<std::string>{"pelorin-desktop", "--later"}));
  EXPECT_EQ(got_cwd, "/w");
}

// With no instance holding the lock, a launch in a read-only folder can
// neither run nor hand over: it ends with the reason, leaves what it found in
// place, and never talks to a socket that no one holds the lock for.
TEST(SingleInstance, LaunchInAReadOnlyFolderWithoutAnInstanceEndsWithTheReason) {
  struct Case {
    const char* name;
    bool leftovers;      // a lock file and a dead socket, as a crashed instance leaves them
    bool instance_ends;  // an instance that is ending when the launch comes
  };
  const Case cases[] = {
      {"an empty folder", false, false},
      {"what a crashed instance left", true, false},
      {"an instance that ends while the launch waits for it", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto sock = dir / "app.sock";
    const auto lock = dir / "app.lock";
    if (c.leftovers) {
      write_file(lock, "");
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, sock.c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      close(fd);
    }
    std::unique_ptr<SingleInstance> ending;
    std::function<void()> tick;
    if (c.instance_ends) {
      auto first = SingleInstance::acquire(sock, {"first"}, "/");
      ASSERT_TRUE(first && first->primary);
      ending = std::move(first->primary);
      ending->listen([](std::vector<std::string>, std::string) {});
      ending->leave();
      const auto gone_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      tick = [&ending, gone_at] {
        if (ending && std::chrono::steady_clock::now() >= gone_at) ending.reset();
      };
    }
    auto launch = launch_in_read_only_view(sock, tick);
    if (!launch) GTEST_SKIP() << "this system lets no test make a read-only view";
    EXPECT_FALSE(ending) << "the launch ended before the instance did";
    EXPECT_NE(launch->find("cannot open the single-instance lock " + lock.string() + ": "), std::string::npos)
        << *launch;
    EXPECT_NE(launch->find("Read-only file system"), std::string::npos) << *launch;
    if (c.leftovers) {
      EXPECT_TRUE(std::filesystem::is_socket(sock)) << "the dead socket is not the launch's to remove";
    }
  }
}

TEST(SingleInstance, SocketLivesInTheRuntimeDirElseTheDataDir) {
  TempDir dir;
  {
    ScopedEnv run("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_EQ(SingleInstance::socket_path("app.pelorin.desktop", "/data"), dir / "app.pelorin.desktop.sock");
  }
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir", "/no/such/dir"}) {
    ScopedEnv run("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(SingleInstance::socket_path("app.pelorin.desktop", "/data"), "/data/app.pelorin.desktop.sock");
  }
}

}  // namespace
}  // namespace pelorin::test
