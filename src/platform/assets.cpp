/*
 * Finds embedded files with a single hash probe and unpacks them into a buffer of their recorded
 * size.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <cstring>

#include "platform/asset_hash.h"

namespace pelorin {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  if (table.slot_count == 0) return nullptr;
  const std::int32_t index = table.slots[asset_path_hash(table.seed, path) % table.slot_count];
  if (index < 0 || static_cast<std::size_t>(index) >= table.count) return nullptr;
  const EmbeddedAsset& candidate = table.entries[index];
  // An unknown path also hashes to some slot, so this comparison is what tells it from the path
  // stored there.
  if (path != std::string_view(candidate.path)) return nullptr;
  return &candidate;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Passed in as the buffer's capacity and set to the bytes produced, which shows a stream that
  // ends short.
  std::size_t written = out.size();
  const auto result =
      BrotliDecoderDecompress(asset.compressed_size, asset.data, &written, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size)
    return fail(std::string("embedded asset ") + asset.path + " is damaged");
  return out;
}

}  // namespace pelorin
