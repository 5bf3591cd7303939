// What a recording killed between storing a chunk's file and its row leaves behind, taken up
// again when the recording is recovered.
//
// The writer moves a sealed chunk file into place and only then stores its row, so a kill in
// between leaves a complete chunk that no row points to: always the channel's next sequence
// after its last row. adopt_unlisted_chunks walks each channel from the sequence after its last
// row, one number at a time, and ends at the first number under which nothing lies. A file there
// that opens with the audio key and holds a whole Ogg Opus stream of at most one chunk's samples
// (kChunkSamples) gets its row (and upload-queue row), with the sample count read from the
// stream's final granule and its start right after the channel's previous chunk. A kill after the
// file was written and flushed but before its rename leaves the whole chunk under its `.opus.tmp`
// name: it is moved to its final name (durably) first, and adopted under that name.
//
// What reads but is not a whole chunk does not end the walk. Under a final name (damaged or
// empty bytes, another key, or something that is not a file) it is stored as an unreadable
// chunk: a row without a queue row whose hash no content has, taken for a whole chunk's length,
// so that the listing counts it corrupt and a recovery removes it as it removes any damaged
// chunk. A `.opus.tmp` that is not a whole chunk is a write the kill cut short, and is removed
// once the walk is done. A file that is there but cannot be opened or read is not taken for the
// end of the chunks: the adoption stops with storage_failure and leaves that file as it is.
//
// Nothing else in the folders is touched, and a session or channel folder that is a symbolic
// link is not the session's: nothing in it is adopted or removed.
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

// What one adoption stored.
struct AdoptedChunks {
  std::uint32_t whole = 0;       // chunks stored with their rows and queue rows
  std::uint32_t unreadable = 0;  // files stored as unreadable chunks, for a recovery to remove
};

// Adopts the unlisted chunk files of both channels and removes leftover temporary files.
// database_failure when a row cannot be stored; storage_failure when a chunk file cannot be
// opened or read, or a whole temporary chunk cannot be moved to its name (the file is then kept,
// not removed, and the channel's temporary files are not swept); what was adopted before stays,
// and a later call takes up the rest.
[[nodiscard]] Result<AdoptedChunks> adopt_unlisted_chunks(Db& db,
                                                          const std::filesystem::path& data_dir,
                                                          const AudioKey& key,
                                                          const Uuid& session_id);

// Test hooks (builds with TOVELIN_TEST_HOOKS only; adoption_hooks_built() tells whether this
// build asks them at all), none by default. Each answers an errno value; one other than 0 fails
// the step with it. The open hook is asked before a chunk file (under either name) is opened, the
// move hook before a whole temporary chunk file is moved to its name.
using AdoptionFileHook = int (*)(const std::filesystem::path& file);
using AdoptionMoveHook = AdoptionFileHook;
void set_adoption_open_hook(AdoptionFileHook hook);
void set_adoption_move_hook(AdoptionMoveHook hook);
bool adoption_hooks_built();

}  // namespace tovelin::audio
