#pragma once
// The panel's files, embedded into the executable at build time: each one
// Brotli-compressed, found by its exact URL path through a perfect-hash table
// and decompressed on every request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelorin {

struct EmbeddedAsset {
  const char* path;           // URL path with a leading "/", e.g. "/index.html"
  const char* content_type;   // e.g. "text/html"
  const unsigned char* data;  // Brotli stream
  std::size_t compressed_size;
  std::size_t size;  // size once decompressed
  // Hashes ("'sha256-…'") of the page's inline scripts; none for other files.
  const char* const* inline_script_hashes;
  std::size_t inline_script_hash_count;
};

struct AssetTable {
  const EmbeddedAsset* entries;
  std::size_t count;
  // slots[asset_path_hash(seed, path) % slot_count] is an index into entries,
  // or -1 for an empty slot.
  const std::int32_t* slots;
  std::size_t slot_count;
  std::uint64_t seed;
  // Hashes ("'sha256-…'") of every script file of the panel.
  const char* const* script_hashes;
  std::size_t script_hash_count;
};

// The table the build generated for this executable.
const AssetTable& embedded_asset_table();

// The asset stored under exactly this path, or nullptr.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The asset's original bytes.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace pelorin
