#pragma once
// The hash behind the embedded asset table's perfect-hash lookup. The build's
// asset generator and the launcher share it, so a seed chosen at build time
// places every path in its own slot at run time.
#include <cstdint>
#include <string_view>

namespace pelorin {

constexpr std::uint64_t asset_path_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Final avalanche so that nearby seeds give unrelated slot patterns.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace pelorin
