#include "commands/recovery_commands.h"

#include <fcntl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "audio/chunk_adoption.h"
#include "audio/chunk_writer.h"
#include "commands/active_session.h"
#include "commands/app_state.h"
#include "core/durable_file.h"
#include "core/key_identity.h"
#include "core/log.h"

namespace tovelin::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovelin_lib::commands";

// Whether `path` names an entry inside `folder`, both resolved through any links on the way (the
// entry itself is not resolved: a link there is removed, not followed). A `folder` that is itself
// a link holds nothing of its own.
bool lies_inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return false;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  auto [end, _] = std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
  return end == root.end();
}

// Removes a damaged chunk's file, but only inside the session's own folder: a row may name any
// path, and what lies elsewhere is not the recording's to delete. Whatever is in the file's place
// goes only as itself: a link as a link (never what it points to), a folder only when empty.
void remove_chunk_file(const fs::path& own_folder, const ChunkRow& chunk) {
  const fs::path path(chunk.path);
  if (!lies_inside(own_folder, path)) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
    log::warn(kTarget, "chunk_file_outside_session_kept",
              {{"chunk_id", chunk.id.to_string()}, {"path", chunk.path}});
    return;
  }
  std::error_code ec;
  fs::remove(path, ec);
}

// Whether a chunk's path names a file inside the session's folder that is reached through a
// link: the session folder itself, or a folder below it, is a symbolic link. What lies there is
// not the recording's, and is never read as its audio.
bool through_linked_folder(const fs::path& own_folder, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(own_folder.lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return false;
  std::vector<fs::path> parts(relative.begin(), relative.end());
  fs::path at = own_folder;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() == fs::file_type::symlink) return true;
    at /= parts[i];
  }
  return false;
}

AppError active_refusal(const ActiveSession& active, std::string_view to) {
  return AppError::invalid_state(active.state, std::string(to));
}

// invalid_state when the session is the running recording.
Status refuse_active(AppState& state, const Uuid& session_id, std::string_view to) {
  // A session that is not running now cannot become the running one later (every recording
  // starts a new session), so the check need not hold the active lock for the whole command.
  auto active = active_session(state);
  if (active && active->id == session_id) return fail(active_refusal(*active, to));
  return {};
}

Result<RecoverableSession> inspect_session(AppState& state, const AudioKey& key,
                                           LocalSession session) {
  auto chunks = list_session_chunks(*state.db, session.id);
  if (!chunks) return fail(std::move(chunks.error()));
  RecoverableSession out;
  out.session = std::move(session);
  out.chunks = std::move(*chunks);
  std::uint64_t microphone_ms = 0;
  const fs::path own_folder = session_dir(state.data_dir, out.session.id);
  for (const ChunkRow& chunk : out.chunks) {
    if (through_linked_folder(own_folder, chunk.path)) {
      ++out.corrupt_chunks;
      continue;
    }
    auto valid = verify_chunk_file(key, chunk);
    if (!valid || !*valid) {
      ++out.corrupt_chunks;
      continue;
    }
    ++out.valid_chunks;
    if (std::ranges::find(out.channels, chunk.channel) == out.channels.end()) {
      out.channels.push_back(chunk.channel);
    }
    if (chunk.channel == kChannelMicrophone) microphone_ms += chunk.duration_ms;
  }
  out.duration_seconds = microphone_ms / 1000;
  return out;
}

// Whether the session's audio was sealed with another key than the one in use (its chunks would
// all look damaged).
Result<bool> sealed_elsewhere(AppState& state, const StoreKey& key, const Uuid& session_id) {
  auto id = session_key_id(*state.db, session_id);
  if (!id) return fail(std::move(id.error()));
  return *id && sealed_with_other_key(key, **id);
}

Result<Json> find_recoverable_sessions(AppState& state, const std::optional<std::string>& maker) {
  // Rows left by a discard whose own delete failed; a failure here only delays their removal.
  (void)purge_discarded_sessions(*state.db);
  Result<std::vector<LocalSession>> sessions = fail(AppError::internal("not listed"));
  with_active_session(state, [&](const std::optional<ActiveSession>& active) {
    sessions =
        list_recoverable_sessions(*state.db, active ? std::optional(active->id) : std::nullopt, maker);
  });
  if (!sessions) return fail(std::move(sessions.error()));
  const AudioKey key = state.audio_key();
  auto known = store_key(*state.db, key);
  if (!known) return fail(std::move(known.error()));
  Json out = Json::array();
  for (LocalSession& session : *sessions) {
    // Not offered: what the user would see is every chunk corrupt, and what a recovery would do
    // is delete them.
    auto elsewhere = sealed_elsewhere(state, *known, session.id);
    if (!elsewhere) return fail(std::move(elsewhere.error()));
    if (*elsewhere) continue;
    // A chunk whose row a kill prevented is listed with the others. A failure leaves it out of
    // the listing only: the recovery adopts again, and answers the failure if it persists.
    (void)audio::adopt_unlisted_chunks(*state.db, state.data_dir, key, session.id);
    auto inspected = inspect_session(state, key, std::move(session));
    if (!inspected) return fail(std::move(inspected.error()));
    out.push_back(inspected->to_json());
  }
  return out;
}

// Before a session leaves the recovery list (recovered or kept): every chunk whose row a kill or
// a lock prevented gets its row, as in the listing. Until then the session is not marked:
// without them, their audio would never reach a row, and the session would not be offered again.
// encryption_failure, and nothing adopted, for a session sealed with another key.
Status adopt_before_leaving(AppState& state, const AudioKey& key, const Uuid& session_id) {
  auto known = store_key(*state.db, key);
  if (!known) return fail(std::move(known.error()));
  auto elsewhere = sealed_elsewhere(state, *known, session_id);
  if (!elsewhere) return fail(std::move(elsewhere.error()));
  if (*elsewhere) {
    return fail(AppError::encryption("the recording was sealed with another audio key; nothing removed"));
  }
  auto adopted = audio::adopt_unlisted_chunks(*state.db, state.data_dir, key, session_id);
  if (!adopted) return fail(std::move(adopted.error()));
  return {};
}

Result<std::uint32_t> recover_session(AppState& state, const Uuid& session_id) {
  if (auto refused = refuse_active(state, session_id, "finalized"); !refused) {
    return fail(std::move(refused.error()));
  }
  const AudioKey key = state.audio_key();
  if (auto adopted = adopt_before_leaving(state, key, session_id); !adopted) {
    return fail(std::move(adopted.error()));
  }
  auto chunks = list_session_chunks(*state.db, session_id);
  if (!chunks) return fail(std::move(chunks.error()));
  const fs::path own_folder = session_dir(state.data_dir, session_id);
  std::uint32_t removed = 0;
  for (const ChunkRow& chunk : *chunks) {
    // A chunk that cannot be read (something else in its file's place, a failing disk, a folder
    // reached through a link) goes like a damaged one: kept, it would hold the whole recording
    // back on every try.
    if (!through_linked_folder(own_folder, chunk.path)) {
      auto valid = verify_chunk_file(key, chunk);
      if (valid && *valid) continue;
    }
    (void)delete_chunk_row(*state.db, chunk.id);
    remove_chunk_file(own_folder, chunk);
    ++removed;
  }
  if (auto marked = mark_session_recovered(*state.db, session_id); !marked) {
    return fail(std::move(marked.error()));
  }
  if (auto ended = set_session_state_ended(*state.db, session_id, "finalized", now_rfc3339());
      !ended) {
    return fail(std::move(ended.error()));
  }
  log::info(kTarget, "session_recovered", {{"dropped", removed}});
  return removed;
}

Status discard_session(AppState& state, const Uuid& session_id) {
  if (auto refused = refuse_active(state, session_id, "recovery_deleted"); !refused) return refused;
  (void)set_session_state(*state.db, session_id, "recovery_deleted");
  (void)remove_session_audio_dir(state.data_dir, session_id);
  return delete_session(*state.db, session_id);
}

Status keep_session_without_processing(AppState& state, const Uuid& session_id) {
  if (auto refused = refuse_active(state, session_id, "kept_local"); !refused) return refused;
  if (auto adopted = adopt_before_leaving(state, state.audio_key(), session_id); !adopted) {
    return adopted;
  }
  return set_session_state_ended(*state.db, session_id, "kept_local", now_rfc3339());
}

void cmd_find_recoverable_sessions(const Invocation& call) {
  with_args(
      call,
      [&](std::optional<std::string> maker) {
        call.respond_json(find_recoverable_sessions(*call.state(), maker));
      },
      call.args().optional_text("maker"));
}

void cmd_recover_session(const Invocation& call) {
  with_args(
      call, [&](Uuid id) { call.respond_u32(recover_session(*call.state(), id)); },
      call.args().uuid("sessionId"));
}

void cmd_discard_session(const Invocation& call) {
  with_args(
      call, [&](Uuid id) { call.respond_unit(discard_session(*call.state(), id)); },
      call.args().uuid("sessionId"));
}

void cmd_keep_session_without_processing(const Invocation& call) {
  with_args(
      call, [&](Uuid id) { call.respond_unit(keep_session_without_processing(*call.state(), id)); },
      call.args().uuid("sessionId"));
}

}  // namespace

Json RecoverableSession::to_json() const {
  Json out = Json::object();
  out["session"] = session.to_json();
  out["chunks"] = chunk_rows_to_json(chunks);
  out["valid_chunks"] = valid_chunks;
  out["corrupt_chunks"] = corrupt_chunks;
  out["duration_seconds"] = duration_seconds;
  out["channels"] = channels;
  return out;
}

Result<bool> verify_chunk_file(const AudioKey& key, const ChunkRow& chunk) {
  bool absent = false;
  auto file = open_stored_file(chunk.path, O_RDONLY, "read chunk file", &absent);
  if (!file) {
    if (absent) return false;
    return fail(std::move(file.error()));
  }
  auto sealed = read_whole_fd(file->get(), "read chunk file");
  if (!sealed) return fail(std::move(sealed.error()));
  auto plain = decrypt_blob(key, *sealed);
  if (!plain) return false;
  return audio::sha256_hex(*plain) == chunk.sha256;
}

void register_recovery_commands(CommandRows& rows) {
  rows.push_back({"find_recoverable_sessions", false, true, &cmd_find_recoverable_sessions});
  rows.push_back({"recover_session", false, true, &cmd_recover_session});
  rows.push_back({"discard_session", false, true, &cmd_discard_session});
  rows.push_back({"keep_session_without_processing", false, true, &cmd_keep_session_without_processing});
}

}  // namespace tovelin::commands
