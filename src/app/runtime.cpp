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
// One thread runs its tasks in the order they were posted; idle, it sleeps
// until the next one, so each task costs one wake-up.
asio::thread_pool& ordered_lane() {
  static auto* lane = new asio::thread_pool(1);
  return *lane;
}
}  // namespace

void spawn(std::function<void()> task) { asio::post(task_pool(), std::move(task)); }
void spawn_blocking(std::function<void()> task) { asio::post(blocking_pool(), std::move(task)); }
void spawn_ordered(std::function<void()> task) { asio::post(ordered_lane(), std::move(task)); }

}  // namespace pelorin
