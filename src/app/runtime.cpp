#include "app/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

namespace pelorin {

namespace {
// The pools live until the process ends and are never joined: a task that
// waits on a hung child must not hold up the exit.
asio::thread_pool& task_pool() {
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}
}  // namespace

void spawn(std::function<void()> task) { asio::post(task_pool(), std::move(task)); }
void spawn_blocking(std::function<void()> task) { asio::post(blocking_pool(), std::move(task)); }

}  // namespace pelorin
