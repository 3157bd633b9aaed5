#pragma once
// How long the panel's functions warm up before the engine's compilers take
// them.

namespace pelorin::page_extension {

// Raises the engine's thresholds for the whole process; to be called before
// its engine starts.
void warm_up_longer();

}  // namespace pelorin::page_extension
