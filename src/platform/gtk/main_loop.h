#pragma once
// Jobs handed to the GTK main loop from any thread.
#include <functional>

namespace pelorin {

// Runs `fn` once on the main loop, never re-entrantly. Once the loop has
// ended, jobs still queued are dropped unrun.
void post_to_main(std::function<void()> fn);

// The main loop has ended: the windows and requests that queued jobs refer
// to are going away.
void main_loop_ended();

}  // namespace pelorin
