#pragma once
// The download cache under <home>/tools/cache. Packages are made up locally:
// nothing is fetched from anywhere.
#include <cstdint>
#include <string>

#include "plctl/instance.h"
#include "plctl/report.h"

namespace pelorin::standin {

fs::path cache_dir(const fs::path& home);  // <home>/tools/cache

// Puts a package of `size` bytes into the cache, reporting
// "Downloading NAME (SIZE)" and "Downloaded NAME", or "Using cached NAME"
// when it is there already.
Status_ fetch_package(const Context& ctx, const fs::path& home, const std::string& name, const std::string& version,
                      std::uint64_t size);

}  // namespace pelorin::standin
