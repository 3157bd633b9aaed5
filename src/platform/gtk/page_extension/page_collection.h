#pragma once
// Collecting the panel's page's garbage as its batches add up.
#include <webkit2/webkit-web-extension.h>

#include <cstddef>

namespace pelorin::page_extension {

// A batch of `size` bytes was handed to the page in `frame`: once enough
// have come since the last collection, the page's heap is collected.
void count_batch(WebKitFrame* frame, std::size_t size);

// Looks the engine's collector up now, so that a missing one is told as the
// panel opens rather than in the middle of its first flood.
void look_up_collector();

}  // namespace pelorin::page_extension
