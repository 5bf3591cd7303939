/*
 * Finds an embedded asset with a single hash probe and unpacks it into a string.
 */
#include "desktop/asset_table.h"

#include <brotli/decode.h>

namespace tovelin::desktop {

// FNV-1a with the seed mixed into its start value; the closing shifts bring high bits down into
// the remainder that picks the slot.
std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  if (table.slots.empty()) return nullptr;
  std::int32_t index = table.slots[asset_key_hash(key, table.seed) % table.slots.size()];
  if (index < 0 || static_cast<std::size_t>(index) >= table.entries.size()) return nullptr;
  const AssetEntry& entry = table.entries[static_cast<std::size_t>(index)];
  // An unknown key also lands on some slot, so the stored key must be compared.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> decompress_asset(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, which exposes a stream
  // shorter than recorded.
  std::size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(entry.size, entry.data, &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.original_size) return std::nullopt;
  return out;
}

}  // namespace tovelin::desktop
