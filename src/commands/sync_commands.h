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
// attach_meeting also gives the running recording its server meeting id when the session is the
// active one (under the recorder's active lock, which it holds across its statements: active
// lock, then Db lock).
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

}  // namespace tovelin::commands
