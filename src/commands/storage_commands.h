// The audio that recordings left on this machine, and the wipe of the machine's local data:
// local_audio_for_meeting, delete_local_audio, delete_all_local_audio, local_storage_usage and
// wipe_local_data.
//
// They work on <data dir>/recordings/<session id>/ and on the session and chunk rows; none of them
// changes a row. The delete commands never remove the running recording's folder. A link in a
// session folder's place is never followed: what it points to is never touched.
//
// wipe_local_data, in order: stops and finalizes a running recording (an error is ignored; a stop
// that succeeds sets the tray to idle); removes every session folder (remove_all_recordings);
// sweeps import_staging and http_upload_buffers; makes a fresh audio key and stores it over
// audio.key (outside the Db lock: the keyring may be slow); then, under the Db lock, closes the
// connection, deletes tovelin.sqlite and its -wal and -shm companions (an absent file is fine)
// and opens and migrates a fresh database inside the same shared Db; last it hands the fresh key
// to AppState and the recorder. Only then does it log INFO local_data_wiped and emit
// tovelin://local-data-wiped. A removal that fails is storage_failure; a fresh database that
// cannot be opened is database_failure, and every later statement answers database_failure until
// the program starts again. logs/ is kept.
// Main loop only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "commands/command_table.h"
#include "core/error.h"
#include "core/ids.h"

namespace tovelin::commands {

// Removes every session folder (a folder named by a session id in canonical text) directly under
// <data dir>/recordings except `keep` (the running recording's folder), and creates `recordings`
// again; gives the number removed. `recordings` may be a link the user made: whatever it points
// to, nothing else there goes (files, links, folders of other names), and the link itself stays.
// Entries that cannot be read or removed are skipped and not counted. storage_failure when
// `recordings` cannot be made.
[[nodiscard]] Result<std::uint32_t> remove_all_recordings(const std::filesystem::path& data_dir,
                                                          const std::optional<Uuid>& keep);

void register_storage_commands(CommandRows& rows);

}  // namespace tovelin::commands
