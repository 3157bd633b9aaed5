#include "page_collection.h"

#include <dlfcn.h>

#include <cstdio>

namespace pelorin::page_extension {

namespace {

// The engine collects garbage once its heap has grown by a share of itself,
// and counts only part of what a batch costs the process (the message and
// the text it is read from lie outside its heap): in a flood of progress
// lines tens of megabytes of garbage pile up between two collections, and
// the process keeps faulting in fresh pages for them. After every kCollectAfter
// bytes of batches the page's heap is collected at once: it holds little
// that lives on (the panel keeps the last few hundred lines), so that takes
// a few milliseconds, and the next batches reuse the memory. The engine's
// synchronous collection is exported but not declared in its headers: it is
// looked up at run time, and a build of the engine without it only
// collects less often, which the process says once on standard error.
constexpr std::size_t kCollectAfter = 2u << 20;
constexpr const char* kCollectSymbol = "JSSynchronousGarbageCollectForDebugging";
std::size_t since_collection = 0;

using Collect = void (*)(JSGlobalContextRef);

Collect engine_collect() {
  static const Collect found = [] {
    auto* symbol = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, kCollectSymbol));
    if (!symbol)
      std::fprintf(stderr, "page extension: the web engine has no %s; the panel's page is collected less often\n",
                   kCollectSymbol);
    return symbol;
  }();
  return found;
}

void collect(WebKitFrame* frame) {
  const Collect engine = engine_collect();
  if (!engine) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  engine(webkit_frame_get_javascript_global_context(frame));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

void count_batch(WebKitFrame* frame, std::size_t size) {
  since_collection += size;
  if (since_collection >= kCollectAfter) {
    since_collection = 0;
    collect(frame);
  }
}

void look_up_collector() { (void)engine_collect(); }

}  // namespace pelorin::page_extension
