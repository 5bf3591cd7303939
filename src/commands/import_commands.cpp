/*
 * Takes an audio file from the page in three steps: one makes an empty staged file and answers
 * with its id, one appends decoded Base64 slices, and one reads the whole file back and seals it
 * into a new session. The staging id and the file it names carry the import from call to call, so
 * the slices must come in playing order and the finish last. Each step opens the file anew and
 * closes it before it succeeds. The handlers at the end read the arguments and pass each step's
 * result on as the reply.
 */
#include "commands/import_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "audio/chunk_writer.h"
#include "commands/active_session.h"
#include "commands/app_state.h"
#include "commands/recovery_commands.h"
#include "core/audio_key.h"
#include "core/durable_file.h"
#include "core/log.h"
#include "core/session_store.h"
#include "core/staging_folders.h"
#include "core/unicode_text.h"
#include "net/base64.h"

namespace tovelin::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovelin_lib::commands";
constexpr std::string_view kStagedFileName = "audio.wav";

fs::path staging_dir(const fs::path& data_dir, const Uuid& staging_id) {
  return data_dir / kImportStagingFolder / staging_id.to_string();
}

// The staged file below the data directory.
fs::path staged_relative(const Uuid& staging_id) {
  return fs::path(kImportStagingFolder) / staging_id.to_string() / kStagedFileName;
}

Result<std::string> begin_import(AppState& state) {
  const Uuid id = Uuid::new_v4();
  if (auto made = create_private_folder(state.data_dir / kImportStagingFolder); !made) {
    return fail(std::move(made.error()));
  }
  if (auto made = create_private_folder(staging_dir(state.data_dir, id)); !made) {
    return fail(std::move(made.error()));
  }
  // The empty file has to exist before the first slice: the append opens it without O_CREAT, so
  // that an id that was never begun is not found instead of starting a file.
  auto file = open_stored_file_below(state.data_dir, staged_relative(id),
                                     O_WRONLY | O_CREAT | O_TRUNC, "create staged audio");
  if (!file) return fail(std::move(file.error()));
  // release() gives up ownership before the close, so the descriptor is not closed a second time
  // and an error that only the close reports still reaches the page.
  if (::close(file->release()) != 0) return fail(storage_error_from_errno("create staged audio", errno));
  return id.to_string();
}

Status append_import(AppState& state, const Uuid& staging_id, std::string_view data_base64) {
  auto bytes = net::base64_decode(data_base64);
  if (!bytes) return fail(AppError::internal("bad base64: " + bytes.error()));
  // The limit is on the decoded bytes, not on the Base64 text: 2,097,152 bytes pass and 2,097,153
  // are refused. A slice that decodes to nothing is refused as well.
  if (bytes->empty() || bytes->size() > kMaxImportSliceBytes) {
    return fail(AppError::internal("staging chunk must be 1B..2MiB"));
  }
  bool absent = false;
  // O_APPEND puts each slice at the end of the file, so no offset is passed and the order of the
  // calls is the order of the audio.
  auto file = open_stored_file_below(state.data_dir, staged_relative(staging_id),
                                     O_WRONLY | O_APPEND, "open staged audio", &absent);
  if (!file) return fail(absent ? AppError::not_found() : std::move(file.error()));
  if (auto written = append_all_fd(file->get(), as_bytes_span(*bytes), "append staged audio"); !written) {
    return written;
  }
  if (::close(file->release()) != 0) return fail(storage_error_from_errno("append staged audio", errno));
  return {};
}

Status finish_import(AppState& state, const Uuid& staging_id, const Uuid& meeting_id,
                     std::string_view title, std::uint32_t duration_ms) {
  bool absent = false;
  auto staged = open_stored_file_below(state.data_dir, staged_relative(staging_id), O_RDONLY,
                                       "read staged audio", &absent);
  if (!staged) return fail(absent ? AppError::not_found() : std::move(staged.error()));
  auto wav = read_whole_fd(staged->get(), "read staged audio");
  // The descriptor is closed as soon as the bytes are in memory; everything below works on that
  // copy.
  staged = UniqueFd();
  if (!wav) return fail(std::move(wav.error()));
  // Only the size is looked at here: 43 bytes are refused, 44 pass.
  if (wav->size() < kMinImportedAudioBytes) {
    return fail(AppError::internal("imported audio too small"));
  }
  // Noted before anything is written: once the new copy is stored, it is the meeting's newest.
  auto previous = find_session_by_meeting(*state.db, meeting_id);
  if (!previous) return fail(std::move(previous.error()));

  const Uuid session_id = Uuid::new_v4();
  const std::string now = now_rfc3339();
  if (auto made = create_channel_dirs(state.data_dir, session_id); !made) return made;
  // The hash is of the plain WAV, as is size_bytes below; the sealed file on disk differs from
  // both.
  const std::string sha256 = audio::sha256_hex(*wav);
  // One copy of the key serves the sealing and the key id in the session row, so the row names the
  // key its file was sealed with.
  const AudioKey key = state.audio_key();
  auto sealed = encrypt_blob(key, *wav);
  if (!sealed) return fail(std::move(sealed.error()));
  const fs::path chunk_path = imported_audio_path(state.data_dir, session_id);
  // The file is stored before the rows, so a chunk row never names a file that is still to be
  // written. If either step fails, the new folder goes again and the meeting's previous copy
  // stays.
  if (auto written = write_file_durably(chunk_path, *sealed); !written) {
    (void)remove_session_audio_dir(state.data_dir, session_id);
    return written;
  }

  // The start time is the moment of the import, as the request brings no recording time. The title
  // is cut to 200 scalars.
  const NewSession session{
      .id = session_id,
      .server_meeting_id = meeting_id,
      .title = std::string(scalar_prefix(title, kMaxImportTitleScalars)),
      .source = "import",
      .entity_id = std::nullopt,
      .started_monotonic_ns = 0,
      .started_wall_time = now,
      .encryption_key_id = audio_key_id(key),
  };
  // Lengths are counted at 16 samples per millisecond: 60,000 ms give 960,000 samples. The 32-bit
  // duration is widened before it is multiplied, so the product cannot overflow. The row's
  // duration is at least 1 ms, even for a given 0.
  const NewChunk chunk{
      .id = Uuid::new_v4(),
      .session_id = session_id,
      .start_monotonic_ns = 0,
      .sample_count = static_cast<std::int64_t>(duration_ms) * 16,
      .size_bytes = static_cast<std::int64_t>(wav->size()),
      .path = chunk_path.string(),
      .sha256 = sha256,
      .sequence = 0,
      .duration_ms = std::max<std::uint32_t>(duration_ms, 1),
      .channel = std::string(kChannelMicrophone),
  };
  if (auto stored = insert_kept_session_with_chunk(*state.db, session, now, chunk); !stored) {
    (void)remove_session_audio_dir(state.data_dir, session_id);
    return stored;
  }

  // The old copy goes only now that the new one is stored. Never the running recording's.
  if (*previous && !(active_session(state) && active_session(state)->id == **previous)) {
    (void)remove_session_audio_dir(state.data_dir, **previous);
    (void)delete_session(*state.db, **previous);
  }
  std::error_code ec;
  // The error code is taken but not read: the import is already stored, so a staging folder that
  // cannot be removed does not turn it into a failure.
  fs::remove_all(staging_dir(state.data_dir, staging_id), ec);
  log::info(kTarget, "import_audio_stored_locally",
            {{"meeting_id", meeting_id.to_string()},
             {"session_id", session_id.to_string()},
             {"bytes", static_cast<std::uint64_t>(wav->size())}});
  return {};
}

void cmd_begin_import_audio_store(const Invocation& call) {
  call.respond_string(begin_import(*call.state()));
}

void cmd_append_import_audio_store(const Invocation& call) {
  with_args(
      call,
      [&](Uuid staging_id, std::string data) {
        call.respond_unit(append_import(*call.state(), staging_id, data));
      },
      call.args().uuid("stagingId"), call.args().text("dataBase64"));
}

void cmd_finish_import_audio_store(const Invocation& call) {
  with_args(
      call,
      [&](Uuid staging_id, Uuid meeting_id, std::string title, std::uint32_t duration_ms) {
        call.respond_unit(finish_import(*call.state(), staging_id, meeting_id, title, duration_ms));
      },
      call.args().uuid("stagingId"), call.args().uuid("meetingId"), call.args().text("title"),
      call.args().u32("durationMs"));
}

}  // namespace

void register_import_commands(CommandRows& rows) {
  rows.push_back({"begin_import_audio_store", false, true, &cmd_begin_import_audio_store});
  rows.push_back({"append_import_audio_store", false, true, &cmd_append_import_audio_store});
  rows.push_back({"finish_import_audio_store", false, true, &cmd_finish_import_audio_store});
}

}  // namespace tovelin::commands
