/*
 * Wraps each posted function in a one-shot GLib idle source whose callback checks an atomic end
 * flag before calling it.
 */
#include "platform/gtk/main_loop.h"

#include <glib.h>

#include <atomic>
#include <utility>

namespace pelorin {

namespace {

std::atomic<bool> g_loop_ended{false};

gboolean run_job(gpointer data) {
  if (!g_loop_ended) (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Runs as the source is destroyed, so skipped jobs are freed too.
void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(fn)), free_job);
}

void main_loop_ended() { g_loop_ended = true; }

}  // namespace pelorin
