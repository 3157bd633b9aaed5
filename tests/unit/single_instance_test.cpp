// The single-instance socket: hand-over of a later launch, stale sockets and
// the message format.
#include "platform/gtk/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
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

TEST(SingleInstance, RefusesPathsItMustNotTouch) {
  TempDir dir;
  write_file(dir / "file.sock", "not a socket");
  auto not_socket = SingleInstance::acquire(dir / "file.sock", {}, "/");
  ASSERT_FALSE(not_socket);
  EXPECT_NE(not_socket.error().find("is not a socket"), std::string::npos);
  EXPECT_EQ(read_file(dir / "file.sock"), "not a socket");

  auto too_long = SingleInstance::acquire(dir / std::string(120, 'x'), {}, "/");
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find("too long"), std::string::npos);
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
