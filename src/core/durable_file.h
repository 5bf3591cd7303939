// Writing files that must survive a crash or a power loss.
//
// A durable write never leaves a half-written file under the final name: the bytes go to a
// temporary sibling, are flushed to the disk, the sibling is renamed over the final name
// (replacing any file there) and the folder is flushed so that the rename itself is on the disk.
// After a crash the final name holds either the old content or the complete new content; at worst
// a stale temporary sibling stays behind, and the next write of the same file truncates it.
// Files are created readable and writable by the owner only. Every failure is `storage_failure`
// whose text names the failed step and the file ("fsync audio.key.tmp: ..."). Safe on any
// thread; two writers of the same path at once are the caller's fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tovelin {

// The temporary sibling of a file: its name with ".tmp" after the extension
// (audio.key -> audio.key.tmp, 000003.opus -> 000003.opus.tmp).
std::filesystem::path temp_sibling_path(const std::filesystem::path& path);

// Writes `bytes` to the temporary sibling of `path` (created or truncated), flushes it, renames it
// to `path` and flushes the folder. On failure the temporary sibling is removed where possible;
// `path` is unchanged unless only the final folder flush failed.
[[nodiscard]] Status write_file_durably(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);

// Renames a finished, already flushed file to `to` (replacing any file there) and flushes the
// folder of `to`. For writers that fill their temporary file bit by bit.
[[nodiscard]] Status rename_durably(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Flushes a folder's entries (new, renamed or removed names) to the disk.
[[nodiscard]] Status sync_directory(const std::filesystem::path& folder);

// Reads a whole file; storage_failure "<step>: <reason>" on failure.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path,
                                                               std::string_view step);

}  // namespace tovelin
