// Fills a data folder with a finished recording that was never sent: one session of the given
// length, both channels, every 8-second chunk encoded, sealed and stored by the recorder's own
// chunk writer with its upload-queue row. The session has no server meeting yet, as one recorded
// while the service was unreachable, so the sync loop registers it, uploads every chunk and
// finalizes it. The audio key is made (or loaded) with the user's data protector, so run this in
// the environment (HOME, XDG folders, session bus) the program will run in.
//   tovelin_backlog_fixture <data dir> <seconds>
// Prints one JSON line: the session id and the number of chunks per channel.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio/chunk_writer.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/key_identity.h"
#include "core/session_store.h"
#include "platform/data_protection.h"

using namespace tovelin;

namespace {

int fail(const char* step, const AppError& error) {
  std::fprintf(stderr, "%s: %s\n", step, app_error_debug(error).c_str());
  return 1;
}

// One channel's whole recording, fed to the writer in 100 ms blocks as the capture thread would.
Result<std::uint32_t> write_channel(const Uuid& session, audio::AudioChannel channel, std::uint64_t samples,
                                    const audio::ChunkStore& store) {
  auto writer = audio::create_chunk_writer(session, channel, 0);
  if (!writer) return std::unexpected(writer.error());
  const double pitch = channel == audio::AudioChannel::kMicrophone ? 330.0 : 550.0;
  std::vector<float> block(1600);
  for (std::uint64_t at = 0; at < samples; at += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), samples - at));
    for (std::size_t i = 0; i < n; ++i) {
      block[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * pitch * static_cast<double>(at + i) / 16000.0));
    }
    auto stored = audio::append_samples(*writer, std::span<const float>(block.data(), n), store);
    if (!stored) return std::unexpected(stored.error());
  }
  auto last = audio::force_chunk_boundary(*writer, store);
  if (!last) return std::unexpected(last.error());
  return writer->stored_chunks();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data dir> <seconds>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  const std::uint64_t samples = static_cast<std::uint64_t>(std::atof(argv[2]) * 16000);
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "recordings", ec);
  std::filesystem::create_directories(data_dir / "logs", ec);

  auto protector = platform::make_user_data_protector();
  auto key = load_or_create_audio_key(data_dir, *protector);
  if (!key) return fail("audio key", key.error());
  auto db = open_database(data_dir);
  if (!db) return fail("open store", db.error());
  if (auto checked = check_store_key(**db, *key); !checked) return fail("store key", checked.error());

  const Uuid session = Uuid::new_v4();
  NewSession row;
  row.id = session;
  row.title = "backlog";
  row.source = "manual";
  row.started_monotonic_ns = 0;
  row.started_wall_time = now_rfc3339();
  row.encryption_key_id = audio_key_id(*key);
  if (auto inserted = insert_session(**db, row); !inserted) return fail("session", inserted.error());
  if (auto dirs = create_channel_dirs(data_dir, session); !dirs) return fail("folders", dirs.error());

  const audio::ChunkStore store{data_dir, *key, *db, {}};
  Result<std::uint32_t> mic = 0, sys = 0;
  std::thread other([&] { sys = write_channel(session, audio::AudioChannel::kSystem, samples, store); });
  mic = write_channel(session, audio::AudioChannel::kMicrophone, samples, store);
  other.join();
  if (!mic) return fail("microphone", mic.error());
  if (!sys) return fail("system", sys.error());
  if (auto ended = set_session_state_ended(**db, session, "finalized", now_rfc3339()); !ended) {
    return fail("finish session", ended.error());
  }
  std::printf("{\"session_id\":\"%s\",\"microphone_chunks\":%u,\"system_chunks\":%u}\n",
              session.to_string().c_str(), *mic, *sys);
  return 0;
}
