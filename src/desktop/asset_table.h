// The embedded UI assets: one entry per file of the UI build, keyed by its URL path, holding the
// file as one Brotli stream. The table and its perfect-hash index are generated at build time by
// tools/gen_asset_table.mjs; program_assets() is the program's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovelin::desktop {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-abc.js"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // decompressed
  // For HTML documents: the 'sha256-...' sources of the inline scripts, blank-separated.
  std::string_view inline_script_hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::int32_t> slots;  // entry index per slot, -1 for none
  std::uint32_t seed;
};

// The index's hash (the generator computes the same).
std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed);
// The entry with exactly this key, or null.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);
// Decompresses an entry in full; none when the stream is damaged or its size is not the recorded.
std::optional<std::string> decompress_asset(const AssetEntry& entry);

const AssetTable& program_assets();

}  // namespace tovelin::desktop
