// Recovery of recordings that were not stopped normally (the process ended, was killed, or quit
// while recording): find_recoverable_sessions, recover_session, discard_session and
// keep_session_without_processing.
//
// Every chunk file is checked with verify_chunk_file. A chunk that is invalid (the file is
// absent, does not open with the audio key, or its plaintext does not match the row's SHA-256)
// or that cannot be read (something else in its place, a read error) counts corrupt in the
// listing, and a recovery removes its row and its file. So does a chunk whose file is named
// inside the session's folder but reached through a link there (the session folder, or a channel
// folder, is a symbolic link): what lies there is not the recording's, and is never read as its
// audio nor removed.
//
// Chunk files that a kill or a lock left without their rows are adopted first
// (audio/chunk_adoption.h): by the listing (a failure there only leaves them out of it) and by
// recover_session and keep_session_without_processing, which answer the adoption's failure
// (database_failure, storage_failure) and then change nothing, so that the session stays offered
// and a later try takes them up.
//
// A session sealed with another audio key than the one in use (core/key_identity.h) is neither
// offered nor recovered nor kept: recover_session and keep_session_without_processing answer
// encryption_failure and change nothing, since its chunks are not damaged but closed to this key.
// A recovery removes a chunk's file only inside the session's own folder under recordings
// (checked with links resolved, a session folder that is itself a link holding nothing of its
// own); a row naming a file anywhere else loses its row, and the file is left and logged (WARN
// chunk_file_outside_session_kept).
//
// The running recording is never offered and never touched: the listing leaves it out (read under
// the recorder's active lock, before the Db lock), and the three session commands refuse it with
// invalid_state (from the recorder's state to the state the command would set). Main loop only;
// the Db lock is taken one statement at a time, files are read outside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "core/audio_key.h"
#include "core/error.h"
#include "core/json.h"
#include "core/session_store.h"

namespace tovelin::commands {

// One element of find_recoverable_sessions' reply.
struct RecoverableSession {
  LocalSession session;
  std::vector<ChunkRow> chunks;  // valid and corrupt, in list_session_chunks order
  std::uint32_t valid_chunks = 0;
  std::uint32_t corrupt_chunks = 0;
  std::uint64_t duration_seconds = 0;  // valid microphone chunks' duration_ms / 1000
  std::vector<std::string> channels;   // of the valid chunks, in order first met

  Json to_json() const;
};

// True: the file opens with the key and matches the row's hash. False: absent (not found, or a
// path component is not a folder), does not decrypt, or another hash. storage_failure: the file
// is there but could not be examined or read.
[[nodiscard]] Result<bool> verify_chunk_file(const AudioKey& key, const ChunkRow& chunk);

void register_recovery_commands(CommandRows& rows);

}  // namespace tovelin::commands
