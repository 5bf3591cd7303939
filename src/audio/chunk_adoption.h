// What a recording killed between storing a chunk's file and its row leaves behind, taken up
// again when the recording is recovered.
//
// The writer moves a sealed chunk file into place and only then stores its row, so a kill in
// between leaves a complete chunk that no row points to: always the channel's next sequence
// after its last row. adopt_unlisted_chunks gives such a file its row (and upload-queue row) when
// it opens with the audio key and holds a whole Ogg Opus stream of at most one chunk's samples
// (kChunkSamples), with the sample count read from
// the stream's final granule and its start right after the channel's last stored chunk. A kill
// after the file was written and flushed but before its rename leaves the whole chunk under its
// `.opus.tmp` name: it is moved to its final name (durably) first, and adopted under that name.
// A `.opus.tmp` that does not open with the key or holds no whole chunk stream is a write the
// kill cut short, and is removed. Nothing else in the folders is touched, and a channel folder
// that is a symbolic link is not the session's: nothing in it is adopted or removed.
//
// Only for a session that is not recording now: its writer's files are its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/audio_key.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"

namespace tovelin::audio {

// The samples at 16 kHz of a complete Ogg Opus chunk stream (its last page ends the stream):
// the final granule less the header's pre-skip, in 16 kHz samples. None when the bytes are not
// such a stream.
std::optional<std::uint64_t> chunk_stream_samples(std::span<const std::uint8_t> stream);

// Adopts the unlisted chunk files of both channels and removes leftover temporary files; gives
// the number of chunks adopted. database_failure when a row cannot be stored, storage_failure when
// a whole temporary chunk cannot be moved to its name (it is then kept, not removed); what was
// adopted before stays, and a later call takes up the rest.
[[nodiscard]] Result<std::uint32_t> adopt_unlisted_chunks(Db& db,
                                                          const std::filesystem::path& data_dir,
                                                          const AudioKey& key,
                                                          const Uuid& session_id);

// Test hook (builds with TOVELIN_TEST_HOOKS only): asked before a whole temporary chunk file is
// moved to its name; an errno value other than 0 fails the move with it. None by default;
// adoption_move_hook_built() tells whether this build asks it at all.
using AdoptionMoveHook = int (*)(const std::filesystem::path& temp);
void set_adoption_move_hook(AdoptionMoveHook hook);
bool adoption_move_hook_built();

}  // namespace tovelin::audio
