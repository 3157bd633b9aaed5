#pragma once
// A FIFO put where the launcher expects a file: a reader that opens it the
// ordinary way blocks until some writer comes, which never happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace pelorin::test {

inline void make_fifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Runs `read` and checks that it returns although `fifo` never gets a writer.
// When it does not, the test fails and the FIFO is opened and closed once so
// that the stuck reader ends and the test can finish.
inline void expect_not_stuck_on(const std::filesystem::path& fifo, const std::function<void()>& read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "blocked on the FIFO " << fifo;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace pelorin::test
