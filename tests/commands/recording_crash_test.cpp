// A recording of real audio through the private PulseAudio daemon, killed with SIGKILL at a random
// moment, several times over: after each kill a fresh start over the same data directory offers
// the session for recovery, every stored chunk opens with the key, matches its hash and decodes
// to the audio that was playing, every chunk row has its queue row, and the recovery keeps them
// all. Every other kill (in builds with the test hooks) is aimed at the moment between a chunk's
// flush and its rename: the chunk left under its temporary name is taken up under its final one.
// The temporary files each kill left are counted, with what the recovery made of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <string>
#include <thread>

#include "audio/chunk_adoption.h"
#include "audio/chunk_writer.h"
#include "audio/ogg_oracle.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "commands/recording_driver.h"
#include "core/session_store.h"
#include "support/pulse_env.h"
#include "support/temp_dir.h"

namespace tovelin::testing {
namespace {

namespace fs = std::filesystem;

// How many times the recording is killed; TOVELIN_CRASH_KILLS asks for another number (the long
// run in the README).
int kills_asked() {
  const char* asked = std::getenv("TOVELIN_CRASH_KILLS");
  if (asked == nullptr || *asked == '\0') return 4;
  char* end = nullptr;
  const long n = std::strtol(asked, &end, 10);
  return (*end == '\0' && n > 0 && n <= 100000) ? static_cast<int>(n) : 4;
}

struct Child {
  pid_t pid = -1;
  fs::path data_dir;
  std::array<std::uint8_t, kAudioKeySize> key{};
};

bool read_all(int fd, void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// In an aimed child: the chunk closes to let through before the writer stops at a rename, and
// where it tells the parent that it stopped there.
std::atomic<int> closes_to_skip{0};
int paused_fd = -1;

void pause_at_rename(const std::filesystem::path&) {
  if (closes_to_skip.fetch_sub(1) > 0) return;
  const char paused = 'p';
  if (::write(paused_fd, &paused, 1) != 1) ::_exit(5);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The child records until it is killed; it tells the parent its data directory and key first.
// An aimed child (skip >= 0) then stops its writer at the rename after `skip` chunk closes and
// says so on the same pipe.
[[noreturn]] void run_child(int fd, int skip) {
  if (skip >= 0) {
    closes_to_skip = skip;
    paused_fd = fd;
    audio::set_chunk_rename_hook(&pause_at_rename);
  }
  // The machine's sound system (the test daemon) and an empty desktop.
  auto* driver = new RecordingDriver();  // never destroyed: the kill ends it
  driver->set_free_bytes(std::uint64_t{100} << 30);
  auto reply = driver->start({{"source", "manual"}});
  if (!reply.ok) ::_exit(3);
  const std::string dir = driver->data_dir().string();
  const std::uint32_t length = static_cast<std::uint32_t>(dir.size());
  if (::write(fd, &length, sizeof length) != sizeof length) ::_exit(4);
  if (::write(fd, dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) ::_exit(4);
  const auto& key = driver->key().bytes();
  if (::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) ::_exit(4);
  if (skip < 0) ::close(fd);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Whether the aimed child stopped at its rename within a generous bound.
bool paused_at_rename(int fd) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, 120'000) != 1) return false;
  char paused = 0;
  return ::read(fd, &paused, 1) == 1 && paused == 'p';
}

Child spawn(int skip, bool& paused) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], skip);
  }
  ::close(fds[1]);
  Child child;
  child.pid = pid;
  std::uint32_t length = 0;
  bool ok = read_all(fds[0], &length, sizeof length);
  std::string dir(length, '\0');
  ok = ok && read_all(fds[0], dir.data(), length) && read_all(fds[0], child.key.data(), child.key.size());
  paused = ok && skip >= 0 && paused_at_rename(fds[0]);
  ::close(fds[0]);
  if (!ok) child.data_dir.clear();
  else child.data_dir = dir;
  return child;
}

TEST(RecordingCrash, EveryStoredChunkSurvivesAKillAndIsRecovered) {
  const auto reason = pulse_unavailable_reason();
  ASSERT_TRUE(reason.empty()) << reason;
  TempDir sounds;
  const auto low = sounds.path() / "low.wav";
  const auto high = sounds.path() / "high.wav";
  write_tone(low, 60, 440, 0.5);
  write_tone(high, 60, 1000, 0.5);

  std::mt19937 random(std::random_device{}());
  // Past the first chunk boundary (8 s), at a random point of the next chunk.
  std::uniform_int_distribution<int> moment_ms(8'500, 16'000);
  // Aimed kills stop the writer at the rename of the second or third chunk it closes: each channel
  // then has a chunk, its first stored or the one taken up from its temporary name.
  std::uniform_int_distribution<int> closes_before(1, 2);
  const int kills = kills_asked();
  int chunks_checked = 0;
  int failed_rounds = 0;
  int aimed_kills = 0;
  int temps_left = 0;
  int temps_adopted = 0;
  int temps_removed = 0;
  int complete_temps_removed = 0;
  // One kill and its checks; a failed check ends only its own round, so a long run counts them.
  auto one_round = [&](bool aimed) {
    ChildProcess speakers({"paplay", "--device=speakers", low.string()});
    ChildProcess microphone({"paplay", "--device=micfeed", high.string()});
    bool paused = false;
    Child child = spawn(aimed ? closes_before(random) : -1, paused);
    ASSERT_GT(child.pid, 0);
    // A round that fails before its kill still ends its child.
    struct Reap {
      pid_t pid;
      bool done = false;
      ~Reap() {
        if (done) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{child.pid};
    ASSERT_FALSE(child.data_dir.empty()) << "the recording did not start";
    if (aimed) {
      ++aimed_kills;
      ASSERT_TRUE(paused) << "the writer did not reach a chunk's rename";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    }
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    reap.done = true;
    ASSERT_TRUE(WIFSIGNALED(status));

    {
      auto db = open_database(child.data_dir);
      ASSERT_TRUE(db.has_value()) << db.error().text();
      const AudioKey key(child.key);
      auto state = std::make_shared<AppState>(child.data_dir, *db, nullptr, key);
      commands::Dispatcher dispatcher;
      dispatcher.manage_state(state);
      auto call = [&](std::string_view name, Json args) {
        commands::Reply out;
        dispatcher.invoke_handler(name, commands::Payload{std::move(args), false},
                                  commands::Caller{"main"}, [&](commands::Reply r) { out = std::move(r); });
        return out;
      };

      // The temporary files the kill left, and which of them hold a whole chunk.
      std::map<fs::path, bool> temps;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(child.data_dir / "recordings", ec), end; !ec && it != end;
           it.increment(ec)) {
        if (!it->path().string().ends_with(".opus.tmp")) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::vector<std::uint8_t> sealed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto plain = decrypt_blob(key, sealed);
        const auto samples = plain ? audio::chunk_stream_samples(*plain) : std::nullopt;
        temps[it->path()] = samples && *samples > 0 && *samples <= audio::kChunkSamples;
      }
      temps_left += static_cast<int>(temps.size());
      if (aimed) {
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_TRUE(temps.begin()->second) << "the flushed chunk is not whole";
      }

      auto listed = call("find_recoverable_sessions", Json::object());
      ASSERT_TRUE(listed.ok) << listed.value.dump();
      ASSERT_EQ(listed.value.size(), 1u);
      const Json& session = listed.value[0];
      const std::size_t chunks = session["chunks"].size();
      std::set<std::string> adopted;
      for (const auto& [temp, whole] : temps) {
        fs::path final_name = temp;
        final_name.replace_extension();
        EXPECT_FALSE(fs::exists(temp)) << temp;
        bool listed_there = false;
        for (const Json& chunk : session["chunks"]) listed_there |= chunk["path"] == final_name.string();
        if (listed_there) {
          ++temps_adopted;
          adopted.insert(final_name.string());
        } else {
          ++temps_removed;
          if (whole) ++complete_temps_removed;
        }
        EXPECT_EQ(listed_there, whole) << temp;
      }
      std::map<std::string, float> peaks;
      EXPECT_GE(chunks, 1u);
      EXPECT_EQ(session["valid_chunks"], chunks);
      EXPECT_EQ(session["corrupt_chunks"], 0);
      for (const Json& chunk : session["chunks"]) {
        std::ifstream in(chunk["path"].get<std::string>(), std::ios::binary);
        std::vector<std::uint8_t> sealed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto plain = decrypt_blob(key, sealed);
        ASSERT_TRUE(plain.has_value());
        auto decoded = decode_opus(*plain);
        EXPECT_TRUE(decoded.opened) << decoded.error;
        EXPECT_FALSE(decoded.read_error);
        if (adopted.contains(chunk["path"].get<std::string>())) {
          // 48 kHz decoded from 16 kHz: three decoded samples for each stored one.
          EXPECT_EQ(decoded.samples.size(), 3 * chunk["sample_count"].get<std::size_t>());
        }
        float peak = 0.0f;
        for (float sample : decoded.samples) peak = std::max(peak, std::fabs(sample));
        peaks[chunk["channel"].get<std::string>()] =
            std::max(peaks[chunk["channel"].get<std::string>()], peak);
        ++chunks_checked;
      }
      // Both tones were recorded (each plays into one channel at half scale).
      for (const char* channel : {"microphone", "system"}) {
        EXPECT_GT(peaks[channel], 0.3f) << channel;
      }
      auto orphans = (*db)->with([](Conn& c) {
        return c.query_one(
            "SELECT COUNT(*) FROM local_audio_chunks c"
            " LEFT JOIN upload_queue q ON q.chunk_id = c.id WHERE q.id IS NULL",
            {}, [](const Row& row) { return row.integer(0); });
      });
      ASSERT_TRUE(orphans.has_value());
      EXPECT_EQ(**orphans, 0);

      auto recovered = call("recover_session", {{"sessionId", session["session"]["id"]}});
      ASSERT_TRUE(recovered.ok) << recovered.value.dump();
      EXPECT_EQ(recovered.value, 0);
      auto rows = list_session_chunks(**db, Uuid::parse(session["session"]["id"].get<std::string>()).value());
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(rows->size(), chunks);
    }
    fs::remove_all(child.data_dir);
  };
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(round);
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result->total_part_count();
    one_round(audio::chunk_rename_hook_built() && round % 2 == 1);
    for (int i = parts_before; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).failed()) {
        ++failed_rounds;
        break;
      }
    }
  }
  EXPECT_EQ(complete_temps_removed, 0);
  std::printf(
      "crash test: %d kills (%d random, %d at a chunk's rename), %d chunks checked, %d temporary"
      " files left: %d adopted, %d removed (%d of them whole chunks), %d failures\n",
      kills, kills - aimed_kills, aimed_kills, chunks_checked, temps_left, temps_adopted,
      temps_removed, complete_temps_removed, failed_rounds);
}

}  // namespace
}  // namespace tovelin::testing
