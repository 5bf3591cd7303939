/*
 * Turns the UI's sync calls into store calls: with_args reads the arguments in the order of the
 * lambda's parameters, the body calls the session or sync store on the shared Db, and one respond
 * helper sends the value or the error. Nothing is remembered here between calls; the attempt
 * numbers and outcomes come from the caller and the jobs live in the store. The longer paths are
 * reading a chunk (row, file, decryption, comparison, Base64), building finalization records from
 * several queries, and attaching a meeting, which also updates the recorder's live recording under
 * its lock.
 */
#include "commands/sync_commands.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "audio/chunk_writer.h"
#include "audio/recorder.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "core/audio_key.h"
#include "core/durable_file.h"
#include "core/session_store.h"
#include "core/sync_store.h"
#include "net/base64.h"

namespace tovelin::commands {
namespace {

// These four are what limit() falls back on. The bodies pass the number limit() returns straight
// to the store query, so a change here affects only calls that name no limit.
constexpr std::uint32_t kUploadsLimit = 10;
constexpr std::uint32_t kRegistrationsLimit = 10;
constexpr std::uint32_t kFinalizationsLimit = 10;
constexpr std::uint32_t kTombstonesLimit = 20;

template <class T>
Json list_to_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [] rather than null, so the
  // UI can iterate over the answer without a special case.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// Lets a store query's result go to respond_json in one expression: an error is moved through
// unchanged, and a list is converted item by item with to_json().
template <class T>
Result<Json> list_result(Result<std::vector<T>> items) {
  if (!items) return fail(std::move(items.error()));
  return list_to_json(*items);
}

// The whole file. A file that is absent (no such name, or a path through something that is not
// a folder) is not_found, which makes the UI abandon the upload; any other failure is
// storage_failure, which it retries.
Result<std::vector<std::uint8_t>> read_chunk_file(const std::filesystem::path& path) {
  // Filled in by open_stored_file and looked at only when the open failed. It separates a missing
  // file from other open errors; a failure while reading the opened file keeps the error
  // read_whole_fd gives.
  bool absent = false;
  auto file = open_stored_file(path, O_RDONLY, "read chunk file", &absent);
  if (!file) return fail(absent ? AppError::not_found() : std::move(file.error()));
  return read_whole_fd(file->get(), "read chunk file");
}

// Each step needs the one before it: the row gives the path, the file gives the sealed bytes, the
// current audio key opens them, and the row's size and hash then confirm the plaintext. An unknown
// id and an absent file both end as not_found. The size is compared first, so a wrong length is
// refused without hashing.
Result<std::string> read_chunk(AppState& state, const Uuid& chunk_id) {
  auto row = find_chunk_row(*state.db, chunk_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found());
  auto sealed = read_chunk_file((*row)->path);
  if (!sealed) return fail(std::move(sealed.error()));
  auto plain = decrypt_blob(state.audio_key(), *sealed);
  if (!plain) return fail(std::move(plain.error()));
  // A file that opens under the key may still be another chunk's (files swapped or copied over
  // one another): only the bytes the row describes are served.
  if (static_cast<std::uint64_t>((*row)->size_bytes) != plain->size() ||
      audio::sha256_hex(*plain) != (*row)->sha256) {
    return fail(AppError::encryption("chunk file does not match its row"));
  }
  // Base64 turns every 3 bytes into 4 characters, so a 3,000-byte chunk is answered as 4,000
  // characters, held in memory beside the sealed and plain copies.
  return net::base64_encode(*plain);
}

// Runs one query for the due sessions and then two for each of them, so 10 sessions take 1 + 2 *
// 10 = 21 store calls. These are separate calls, not one snapshot of the store. The list is all or
// nothing: an error on any session discards the records already built and becomes the whole
// answer.
Result<Json> pending_finalizations(Db& db, std::uint32_t limit,
                                   const std::optional<std::string>& maker) {
  auto sessions = list_finalization_due(db, limit, maker);
  if (!sessions) return fail(std::move(sessions.error()));
  std::vector<PendingFinalization> out;
  out.reserve(sessions->size());
  for (const auto& session : *sessions) {
    // A due session is expected to be registered already. One without a server meeting id breaks
    // that rule and fails the call instead of being skipped.
    if (!session.server_meeting_id) return fail(AppError::internal("missing meeting id"));
    auto chunks = list_finalization_chunks(db, session.id);
    if (!chunks) return fail(std::move(chunks.error()));
    auto counts = get_sync_attempt_counts(db, session.id);
    if (!counts) return fail(std::move(counts.error()));
    // The abandoned value goes in beside the chunk list because the list alone does not tell the
    // record what was given up. The attempt count is the finalization one, not that of another job
    // kind.
    auto record =
        PendingFinalization::build(session, chunks->chunks, counts->finalization, chunks->abandoned);
    if (!record) return fail(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return list_to_json(out);
}

Status attach_meeting(AppState& state, const Uuid& session_id, const Uuid& meeting_id) {
  // Shared by both paths below, so they answer alike. The store call has two ways to fail: an
  // error is passed on, while a plain false means no such session and becomes not_found.
  auto store = [&]() -> Status {
    auto attached = attach_server_meeting(*state.db, session_id, meeting_id);
    if (!attached) return fail(std::move(attached.error()));
    if (!*attached) return fail(AppError::not_found());
    return {};
  };
  // Without a recorder there is no live recording to keep in step, so updating the row is enough.
  if (!state.recorder) return store();
  // The active lock is held across the store update, so a stop or discard that takes the
  // recording out in between cannot report it without the meeting the row already has.
  return state.recorder->with_active([&](std::optional<audio::ActiveRecording>& active) {
    // The id comparison matters because a registration may arrive late, for a session that has
    // already ended, while another recording runs; that recording must not receive this meeting
    // id.
    if (active && active->session_id == session_id) active->server_meeting_id = meeting_id;
    return store();
  });
}

}  // namespace

// Both arguments are Uuids, so the compiler would not notice if the two readers or the two lambda
// parameters were swapped; keep sessionId first in both places.
void cmd_attach_meeting(const Invocation& call) {
  with_args(
      call,
      [&](Uuid session_id, Uuid meeting_id) {
        call.respond_unit(attach_meeting(*call.state(), session_id, meeting_id));
      },
      call.args().uuid("sessionId"), call.args().uuid("meetingId"));
}

void cmd_pending_meeting_registrations(const Invocation& call) {
  with_args(
      call,
      [&](std::uint32_t limit, std::optional<std::string> maker) {
        Db& db = *call.state()->db;
        auto sessions = list_registration_due(db, limit, maker);
        // The error has to be answered and the lambda left here, since the next step moves the
        // list out of the result, which is valid only on success.
        if (!sessions) {
          call.respond_json(fail(std::move(sessions.error())));
          return;
        }
        // The due sessions do not carry their attempt counts yet; this second store step adds them
        // before the list is turned into JSON.
        call.respond_json(list_result(attach_registration_attempts(db, std::move(*sessions))));
      },
      call.args().limit(kRegistrationsLimit), call.args().optional_text("maker"));
}

// Takes no success flag, unlike the upload and finalization reports: a registration that worked is
// reported through attach_meeting, which stores the id it produced.
void cmd_mark_registration_retry(const Invocation& call) {
  with_args(
      call,
      [&](Uuid session_id, std::uint32_t attempt, std::optional<std::string> error) {
        call.respond_unit(record_registration_failure(*call.state()->db, session_id, attempt, error));
      },
      call.args().uuid("sessionId"), call.args().u32("attempt"), call.args().optional_text("error"));
}

void cmd_pending_uploads(const Invocation& call) {
  with_args(
      call,
      [&](std::uint32_t limit, std::optional<std::string> maker) {
        call.respond_json(list_result(list_pending_uploads(*call.state()->db, limit, maker)));
      },
      call.args().limit(kUploadsLimit), call.args().optional_text("maker"));
}

void cmd_read_chunk(const Invocation& call) {
  with_args(
      call, [&](Uuid chunk_id) { call.respond_string(read_chunk(*call.state(), chunk_id)); },
      call.args().uuid("chunkId"));
}

// Keyed by the queue row's id, not by the chunk id that read_chunk takes. One command covers both
// outcomes, with success choosing between them and error left optional.
void cmd_mark_upload_result(const Invocation& call) {
  with_args(
      call,
      [&](Uuid queue_id, bool success, std::uint32_t attempt, std::optional<std::string> error) {
        call.respond_unit(record_upload_result(*call.state()->db, queue_id, success, attempt, error));
      },
      call.args().uuid("queueId"), call.args().boolean("success"), call.args().u32("attempt"),
      call.args().optional_text("error"));
}

// Sets the status directly, without an attempt number or an error text. An abandoned row counts as
// settled, so it no longer holds back its session's finalization.
void cmd_abandon_upload(const Invocation& call) {
  with_args(
      call,
      [&](Uuid queue_id) {
        call.respond_unit(set_queue_status(*call.state()->db, queue_id, "abandoned"));
      },
      call.args().uuid("queueId"));
}

void cmd_pending_finalizations(const Invocation& call) {
  with_args(
      call,
      [&](std::uint32_t limit, std::optional<std::string> maker) {
        call.respond_json(pending_finalizations(*call.state()->db, limit, maker));
      },
      call.args().limit(kFinalizationsLimit), call.args().optional_text("maker"));
}

void cmd_mark_finalization_result(const Invocation& call) {
  with_args(
      call,
      [&](Uuid session_id, bool success, std::uint32_t attempt, std::optional<std::string> error) {
        call.respond_unit(
            record_finalization_result(*call.state()->db, session_id, success, attempt, error));
      },
      call.args().uuid("sessionId"), call.args().boolean("success"), call.args().u32("attempt"),
      call.args().optional_text("error"));
}

// The meeting id must parse as a Uuid, while the idempotency key is required text that goes to the
// store as given.
void cmd_upsert_discard_tombstone(const Invocation& call) {
  with_args(
      call,
      [&](Uuid meeting_id, std::string key, std::optional<std::string> maker) {
        call.respond_unit(upsert_discard_tombstone(*call.state()->db, meeting_id, key, maker));
      },
      call.args().uuid("meetingId"), call.args().text("idempotencyKey"),
      call.args().optional_text("maker"));
}

void cmd_pending_discard_tombstones(const Invocation& call) {
  with_args(
      call,
      [&](std::uint32_t limit, std::optional<std::string> maker) {
        call.respond_json(list_result(list_due_tombstones(*call.state()->db, limit, maker)));
      },
      call.args().limit(kTombstonesLimit), call.args().optional_text("maker"));
}

void cmd_clear_discard_tombstone(const Invocation& call) {
  with_args(
      call,
      [&](Uuid meeting_id) {
        call.respond_unit(delete_discard_tombstone(*call.state()->db, meeting_id));
      },
      call.args().uuid("meetingId"));
}

// The counterpart of clearing: the tombstone stays and is only put off. A delaySeconds of 90
// reaches the store as 90, with no back-off worked out here.
void cmd_bump_discard_tombstone(const Invocation& call) {
  with_args(
      call,
      [&](Uuid meeting_id, std::uint64_t delay_seconds) {
        call.respond_unit(bump_discard_tombstone(*call.state()->db, meeting_id, delay_seconds));
      },
      call.args().uuid("meetingId"), call.args().u64("delaySeconds"));
}

void cmd_count_undelivered_recordings(const Invocation& call) {
  with_args(
      call,
      [&](std::optional<std::string> other_than) {
        // Gives one object with two counts rather than a list, so it bypasses list_result and
        // handles the error itself.
        auto counts = count_undelivered(*call.state()->db, other_than);
        if (!counts) {
          call.respond_json(fail(std::move(counts.error())));
          return;
        }
        call.respond_json(counts->to_json());
      },
      call.args().optional_text("otherThan"));
}

// Here maker is required, whereas the lists accept its absence as no filter: a claim needs a user
// to write into the rows.
void cmd_claim_recordings(const Invocation& call) {
  with_args(
      call, [&](std::string maker) { call.respond_unit(claim_unmade(*call.state()->db, maker)); },
      call.args().text("maker"));
}

// The names are what the UI calls, so renaming one breaks its callers. Every body here
// dereferences call.state() without a null check, and every row carries true as its second flag;
// keep that for a new command that uses the state.
void register_sync_commands(CommandRows& rows) {
  rows.push_back({"attach_meeting", false, true, &cmd_attach_meeting});
  rows.push_back({"upsert_discard_tombstone", false, true, &cmd_upsert_discard_tombstone});
  rows.push_back({"pending_discard_tombstones", false, true, &cmd_pending_discard_tombstones});
  rows.push_back({"clear_discard_tombstone", false, true, &cmd_clear_discard_tombstone});
  rows.push_back({"bump_discard_tombstone", false, true, &cmd_bump_discard_tombstone});
  rows.push_back({"pending_uploads", false, true, &cmd_pending_uploads});
  rows.push_back({"read_chunk", false, true, &cmd_read_chunk});
  rows.push_back({"mark_upload_result", false, true, &cmd_mark_upload_result});
  rows.push_back({"abandon_upload", false, true, &cmd_abandon_upload});
  rows.push_back({"pending_meeting_registrations", false, true, &cmd_pending_meeting_registrations});
  rows.push_back({"mark_registration_retry", false, true, &cmd_mark_registration_retry});
  rows.push_back({"pending_finalizations", false, true, &cmd_pending_finalizations});
  rows.push_back({"mark_finalization_result", false, true, &cmd_mark_finalization_result});
  rows.push_back({"count_undelivered_recordings", false, true, &cmd_count_undelivered_recordings});
  rows.push_back({"claim_recordings", false, true, &cmd_claim_recordings});
}

}  // namespace tovelin::commands
