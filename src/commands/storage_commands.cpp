#include "commands/storage_commands.h"

#include <system_error>
#include <vector>

#include "commands/active_session.h"
#include "commands/app_state.h"
#include "core/audio_key.h"
#include "core/durable_file.h"
#include "core/key_identity.h"
#include "core/log.h"
#include "core/session_store.h"
#include "core/staging_folders.h"
#include "platform/shell.h"

namespace tovelin::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateTarget = "tovelin_lib::state";
constexpr std::string_view kWipedEvent = "tovelin://local-data-wiped";

// A session's folder is named by its id in canonical text.
bool is_session_folder_name(const std::string& name) {
  auto id = Uuid::parse(name);
  return id && id->to_string() == name;
}

std::optional<Uuid> active_id(AppState& state) {
  auto active = active_session(state);
  if (!active) return std::nullopt;
  return active->id;
}

Result<Json> local_audio_for_meeting(AppState& state, const Uuid& meeting_id) {
  auto session = find_session_by_meeting(*state.db, meeting_id);
  if (!session) return fail(std::move(session.error()));
  if (!*session) return Json::array();
  auto chunks = list_session_chunks(*state.db, **session);
  if (!chunks) return fail(std::move(chunks.error()));
  std::vector<ChunkRow> kept;
  for (ChunkRow& chunk : *chunks) {
    std::error_code ec;
    (void)fs::status(chunk.path, ec);
    if (!ec) kept.push_back(std::move(chunk));
  }
  return chunk_rows_to_json(kept);
}

Status delete_local_audio(AppState& state, const Uuid& meeting_id) {
  auto session = find_session_by_meeting(*state.db, meeting_id);
  if (!session) return fail(std::move(session.error()));
  if (!*session) return {};
  // The running recording's writer is still putting chunks into that folder: refused, as the
  // recovery commands refuse that session, rather than answered as if it were gone.
  if (auto active = active_session(state); active && active->id == **session) {
    return fail(AppError::invalid_state(active->state, "deleted"));
  }
  return remove_session_audio_dir(state.data_dir, **session);
}

// The files of the store, removed while the Db has no connection.
Status remove_database_files(const fs::path& data_dir) {
  std::optional<AppError> first;
  for (const fs::path& file : database_files(data_dir)) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && !first) first = storage_error_from_io("remove database file", ec);
  }
  if (first) return fail(std::move(*first));
  return {};
}

Status wipe_local_data(AppState& state, platform::Shell* shell) {
  if (auto stopped = stop_running_recording(state); stopped && *stopped && shell != nullptr) {
    shell->set_tray_recording(false);
  }
  // A stop that failed may leave the recording running; its folder is then kept, as by the
  // delete commands.
  auto removed = remove_all_recordings(state.data_dir, active_id(state));
  if (!removed) return fail(std::move(removed.error()));
  if (auto swept = sweep_staging_folders(state.data_dir); !swept) return swept;

  std::shared_ptr<platform::DataProtector> protector = state.key_protector;
  if (!protector) protector = platform::make_user_data_protector();
  // A key the protector refuses leaves audio.key as it was; the store is removed all the same,
  // so that nothing readable stays, and only then is the key's failure answered.
  auto fresh_key = create_audio_key(state.data_dir, *protector);

  Status reopened = state.db->reopen_in_place(
      [&] { return remove_database_files(state.data_dir); },
      [](Conn& c) { return run_migrations(c); });
  if (fresh_key) {
    // audio.key now holds the fresh key whatever happened to the store: memory must agree with it.
    state.replace_audio_key(*fresh_key);
    replace_recorder_key(state, *fresh_key);
  }
  if (!reopened) return fresh_key ? reopened : fail(std::move(fresh_key.error()));
  // The fresh store belongs to the key audio.key holds.
  if (auto recorded = record_store_key(*state.db, state.audio_key()); !recorded) {
    return fresh_key ? recorded : fail(std::move(fresh_key.error()));
  }
  if (!fresh_key) return fail(std::move(fresh_key.error()));

  log::info(kStateTarget, "local_data_wiped");
  if (shell != nullptr) shell->emit_event(kWipedEvent, nullptr);
  return {};
}

void cmd_local_audio_for_meeting(const Invocation& call) {
  with_args(
      call, [&](Uuid id) { call.respond_json(local_audio_for_meeting(*call.state(), id)); },
      call.args().uuid("meetingId"));
}

void cmd_delete_local_audio(const Invocation& call) {
  with_args(
      call, [&](Uuid id) { call.respond_unit(delete_local_audio(*call.state(), id)); },
      call.args().uuid("meetingId"));
}

void cmd_delete_all_local_audio(const Invocation& call) {
  AppState& state = *call.state();
  call.respond_u32(remove_all_recordings(state.data_dir, active_id(state)));
}

void cmd_local_storage_usage(const Invocation& call) {
  call.respond_u64(dir_size_bytes(call.state()->data_dir / "recordings"));
}

void cmd_wipe_local_data(const Invocation& call) {
  call.respond_unit(wipe_local_data(*call.state(), call.shell()));
}

}  // namespace

Result<std::uint32_t> remove_all_recordings(const fs::path& data_dir,
                                            const std::optional<Uuid>& keep) {
  const fs::path recordings = data_dir / "recordings";
  const std::string kept_name = keep ? keep->to_string() : std::string();
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(recordings, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || status.type() != fs::file_type::directory) continue;
    // Only the program's own folders go: `recordings` may be a link to a folder of the user's,
    // and what else lies there is theirs.
    const std::string name = it->path().filename().string();
    if (!is_session_folder_name(name)) continue;
    if (keep && name == kept_name) continue;
    folders.push_back(it->path());
  }
  std::uint32_t count = 0;
  for (const fs::path& folder : folders) {
    std::error_code remove_ec;
    fs::remove_all(folder, remove_ec);
    if (!remove_ec) ++count;
  }
  if (auto made = create_private_dirs(recordings, "create recordings folder"); !made) {
    return fail(std::move(made.error()));
  }
  return count;
}

void register_storage_commands(CommandRows& rows) {
  rows.push_back({"local_audio_for_meeting", false, true, &cmd_local_audio_for_meeting});
  rows.push_back({"delete_local_audio", false, true, &cmd_delete_local_audio});
  rows.push_back({"delete_all_local_audio", false, true, &cmd_delete_all_local_audio});
  rows.push_back({"local_storage_usage", false, true, &cmd_local_storage_usage});
  rows.push_back({"wipe_local_data", false, true, &cmd_wipe_local_data});
}

}  // namespace tovelin::commands
