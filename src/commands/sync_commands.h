// The sync queue's commands: what the web UI's background sync loop asks and reports.
//
// The UI asks what is due (pending_meeting_registrations, pending_uploads, pending_finalizations,
// pending_discard_tombstones), fetches a chunk's bytes (read_chunk) and reports each outcome; the
// native side keeps every job in the store and decides when a failed one may run again (the
// back-off of sync_store.h; tombstones take the delay the UI gives). Every body runs on the
// thread that delivers commands and takes the Db lock one statement (or one transaction) at a
// time. A report about a queue, session or meeting id without a row changes nothing and succeeds;
// only attach_meeting checks that its session exists (not_found). Store failures reach the UI as
// database_failure; the reply helpers log every error once.
//
// The lists (default limits: 10 for registrations, uploads and finalizations, 20 for tombstones)
// are the due-list queries of sync_store.h. Uploads are offered only once their session has a
// server meeting id. A session is offered for finalization when it is `finalized`, registered,
// due, and each of its queue rows is `verified` or `abandoned` (also when it has no chunks at
// all); its expected_chunks leave the abandoned chunks out, while duration_seconds still counts
// every chunk row.
//
// attach_meeting stores the server meeting id on the session and clears its last registration
// error; when the session is the running recording's, that recording gets the meeting id too (the
// snapshot shows it at once, a later stop or discard reports it). It holds the recorder's active
// lock across its statements (active lock, then Db lock).
//
// read_chunk answers the chunk's plaintext as standard Base64: not_found for an unknown id or a
// missing file, storage_failure for any other read error, encryption_failure when the sealed
// bytes do not open with the current audio key. The file is not checked against its sha256.
//
// count_undelivered_recordings answers {"recordings": n, "discards": m}: the recordings whose audio
// has not reached the service yet, whatever their retry times (count_undelivered of sync_store.h),
// and the tombstones still to send; with `otherThan`, only those another user made. The due lists
// leave out what waits for its retry time, so they cannot answer this.
//
// Every recording and tombstone keeps the user who made it (maker_user_id). The four due lists
// and find_recoverable_sessions take an optional `maker` and then offer only that user's items,
// chosen before their limit; upsert_discard_tombstone stores its optional `maker` (a later upsert
// without one keeps it). claim_recordings gives `maker` every recording and tombstone that has
// none.
//
// mark_upload_result leaves an `abandoned` row as it is; abandon_upload abandons any row.
// bump_discard_tombstone takes the UI's delay as it is; one beyond the dates SQLite can write is
// database_failure and changes nothing.
#pragma once

#include "commands/dispatcher.h"

namespace tovelin::commands {

void cmd_attach_meeting(const Invocation& call);
void cmd_pending_meeting_registrations(const Invocation& call);
void cmd_mark_registration_retry(const Invocation& call);
void cmd_pending_uploads(const Invocation& call);
void cmd_read_chunk(const Invocation& call);
void cmd_mark_upload_result(const Invocation& call);
void cmd_abandon_upload(const Invocation& call);
void cmd_pending_finalizations(const Invocation& call);
void cmd_mark_finalization_result(const Invocation& call);
void cmd_upsert_discard_tombstone(const Invocation& call);
void cmd_pending_discard_tombstones(const Invocation& call);
void cmd_clear_discard_tombstone(const Invocation& call);
void cmd_bump_discard_tombstone(const Invocation& call);
void cmd_count_undelivered_recordings(const Invocation& call);
void cmd_claim_recordings(const Invocation& call);

}  // namespace tovelin::commands
