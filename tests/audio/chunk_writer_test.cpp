/*
 * Checks how captured audio samples become encrypted Ogg Opus files with a database row and an
 * upload queue entry. The first half drives a writer directly: samples go in through
 * append_samples, a full chunk or force_chunk_boundary closes the chunk, and the result is read
 * back from the database and decrypted from disk. The second half runs chunk_writer_main on its
 * own thread, feeds it blocks through a channel and watches it through shared counters, flags and
 * a captured log. Both halves provoke refused rows, blocked folders and low disk space, then check
 * what is kept, what is lost and where the next chunk sits on the timeline.
 */
#include "audio/chunk_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/chunk_adoption.h"
#include "audio/ogg_oracle.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/session_store.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace tovelin::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for waits on the writer thread. The waits return as soon as their condition holds,
// so a passing test does not spend this time.
constexpr auto kGenerous = 20s;
const Uuid kSession = Uuid::parse("3f2a9c44-1b7e-4d2a-9e61-55a1d07e5b13").value();

// The offset shifts the phase, so a later call can carry on the wave where an earlier one ended:
// tone(2000, 128000) follows tone(128000) without a jump. The divisor 16000 is the sample rate,
// which makes one sample last 62,500 ns.
std::vector<float> tone(std::size_t count, std::size_t offset = 0) {
  std::vector<float> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    out[n] = 0.4f * static_cast<float>(
                        std::sin(2.0 * std::numbers::pi * 330.0 * double(n + offset) / 16000.0));
  }
  return out;
}

// Fills the key with fresh random bytes at every call. What was sealed with one key can therefore
// be opened only by code that holds the same AudioKey object or a copy, which is why the fixture
// keeps it in key_.
AudioKey test_key() {
  std::array<std::uint8_t, kAudioKeySize> bytes{};
  secure_random_bytes(bytes);
  return AudioKey(bytes);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own folder, database and key, with one session row already in place. The
// helpers build stores and writers over these and read the results back, so the tests can compare
// what the writer reported with what was really stored.
class ChunkWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path());
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null db_.
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = *opened;
    ASSERT_TRUE(insert_session(*db_, NewSession{.id = kSession,
                                                .server_meeting_id = std::nullopt,
                                                .title = "Standup",
                                                .source = "manual",
                                                .entity_id = std::nullopt,
                                                .started_monotonic_ns = 0,
                                                .started_wall_time = "2026-12-16T08:00:00+00:00"}));
  }

  // Built anew for each call over the same folder, key and database, so a test can change the
  // reported free space between two closes of the same writer by passing another probe.
  ChunkStore store(FreeSpaceProbe probe = {}) const { return {dir_.path(), key_, db_, probe}; }

  ChunkWriter writer(AudioChannel channel = AudioChannel::kMicrophone, std::uint32_t first = 0) {
    auto w = create_chunk_writer(kSession, channel, first);
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }

  // Tests index into this result, so they rely on the order it arrives in: microphone before
  // system, and rising sequence within a channel. A failed query is recorded as a test failure and
  // gives an empty list.
  std::vector<ChunkRow> rows() {
    auto r = list_session_chunks(*db_, kSession);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<ChunkRow>{};
  }

  // The queue rows of a chunk: their statuses.
  std::vector<std::string> queue_statuses(const Uuid& chunk_id) {
    // One entry means the chunk was queued exactly once; an empty list means it was not queued, or
    // that the query failed, which the check below reports separately.
    auto statuses = db_->with([&](Conn& c) {
      return c.query("SELECT status FROM upload_queue WHERE chunk_id = ?1", {chunk_id},
                     [](const Row& row) { return row.text(0); });
    });
    EXPECT_TRUE(statuses.has_value());
    return statuses ? *statuses : std::vector<std::string>{};
  }

  // Opens a stored chunk's file and checks it against its row; gives the plaintext stream.
  std::vector<std::uint8_t> open_chunk(const ChunkRow& row) {
    const auto sealed = read_file(row.path);
    // The row's size_bytes counts the plaintext, while the file on disk is 28 bytes longer because
    // it is sealed. Comparing the file size directly with the row would fail.
    EXPECT_EQ(sealed.size(), static_cast<std::size_t>(row.size_bytes) + 28) << row.path;
    auto plain = decrypt_blob(key_, sealed);
    EXPECT_TRUE(plain.has_value()) << row.path;
    if (!plain) return {};
    EXPECT_EQ(plain->size(), static_cast<std::size_t>(row.size_bytes));
    // The digest in the row is also that of the plaintext, so it can be checked only after
    // decryption.
    EXPECT_EQ(sha256_hex(*plain), row.sha256);
    // A leftover temporary file beside the chunk would mean that the write was not completed by a
    // rename or that its cleanup was missed.
    EXPECT_FALSE(fs::exists(fs::path(row.path).string() + ".tmp"));
    return *plain;
  }

  // Feeds samples in 10 ms blocks; gives every failure on the way.
  std::vector<AppError> feed(ChunkWriter& w, std::size_t count, const ChunkStore& s,
                             std::vector<FinishedChunk>* finished = nullptr) {
    std::vector<AppError> errors;
    // Starting at the writer's total keeps the wave continuous across several calls of feed. The
    // total has to be read before the loop, because append_samples advances it.
    const auto signal = tone(count, w.total());
    for (std::size_t at = 0; at < count; at += 160) {
      // The last block may be shorter than 160 samples. A failed append does not end the loop:
      // later blocks are still fed, so the result shows how many appends failed and that the
      // writer kept accepting audio.
      auto r = append_samples(w, std::span(signal).subspan(at, std::min<std::size_t>(160, count - at)), s);
      if (!r) {
        errors.push_back(r.error());
      } else if (finished) {
        finished->insert(finished->end(), r->begin(), r->end());
      }
    }
    return errors;
  }

  // Members are destroyed in reverse order, so the fixture gives up its database handle before the
  // folder object that holds the database file goes away.
  testing::TempDir dir_;
  std::shared_ptr<Db> db_;
  AudioKey key_ = test_key();
};

TEST_F(ChunkWriterTest, FullChunkInOneBlockIsStoredSealedAndQueued) {
  auto w = writer();
  // 128,000 samples at 16,000 per second are 8 s, exactly one full chunk. The append itself
  // therefore closes it, with no boundary call and nothing left over.
  const auto samples = tone(128000);
  auto finished = append_samples(w, samples, store());
  ASSERT_TRUE(finished.has_value()) << finished.error().text();
  ASSERT_EQ(finished->size(), 1u);
  EXPECT_EQ((*finished)[0].sequence, 0u);
  EXPECT_EQ((*finished)[0].duration_ms, 8000u);
  // The close has already prepared the next chunk: the sequence is 1, the start is at sample
  // 128,000 and a new stream is open, although no further sample has arrived.
  EXPECT_EQ(w.sequence(), 1u);
  EXPECT_EQ(w.chunk_start(), 128000u);
  ASSERT_NE(w.stream(), nullptr);

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const ChunkRow& row = stored[0];
  EXPECT_EQ(row.id, (*finished)[0].chunk_id);
  EXPECT_EQ(row.channel, "microphone");
  EXPECT_EQ(row.sequence, 0u);
  EXPECT_EQ(row.sample_count, 128000);
  EXPECT_EQ(row.duration_ms, 8000u);
  EXPECT_EQ(row.start_monotonic_ns, 0);
  EXPECT_EQ(row.state, "closed");
  EXPECT_EQ(row.sha256, (*finished)[0].sha256);
  EXPECT_EQ(static_cast<std::uint64_t>(row.size_bytes), (*finished)[0].size_bytes);
  EXPECT_EQ(fs::path(row.path), dir_.path() / "recordings" / kSession.to_string() / "microphone" / "000000.opus");
  EXPECT_EQ(queue_statuses(row.id), std::vector<std::string>{"pending"});

  const auto plain = open_chunk(row);
  const auto parsed = testing::parse_ogg(plain);
  EXPECT_EQ(parsed.sync_errors, 0);
  EXPECT_EQ(parsed.pages.size(), 4u);
  // An Ogg Opus stream begins with two header packets, the identification and the comment header;
  // the other 401 carry audio.
  EXPECT_EQ(parsed.packets.size(), 2u + 401u);
  EXPECT_EQ(parsed.pages[0].serial, stream_serial(kSession, AudioChannel::kMicrophone, 0));
  const auto decoded = testing::decode_opus(plain);
  ASSERT_TRUE(decoded.opened);
  // Opus is decoded at 48 kHz, three times the input rate, so 128,000 samples come back as
  // 384,000. The exact count also shows that encoder delay and padding are trimmed and do not
  // appear as extra audio.
  EXPECT_EQ(decoded.samples.size(), 384000u);
  EXPECT_GT(testing::tone_correlation(decoded.samples, 330.0, 0, decoded.samples.size()), 0.9);

  // The next chunk continues the channel's timeline: 2,000 more samples and a boundary.
  ASSERT_TRUE(append_samples(w, tone(2000, 128000), store()).has_value());
  auto closed = force_chunk_boundary(w, store());
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(closed->has_value());
  const auto both = rows();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].sequence, 1u);
  // The start follows from the samples before it: 128,000 times 62,500 ns is 8,000,000,000 ns. The
  // 2,000 samples of this chunk last 125 ms.
  EXPECT_EQ(both[1].start_monotonic_ns, 8'000'000'000);
  EXPECT_EQ(both[1].sample_count, 2000);
  EXPECT_EQ(both[1].duration_ms, 125u);
  const auto second = open_chunk(both[1]);
  EXPECT_EQ(testing::decode_opus(second).samples.size(), 6000u);
  // The serial depends on the sequence too, so the second file is expected to carry the value for
  // sequence 1 and not to repeat that of the first.
  EXPECT_EQ(testing::parse_ogg(second).pages.at(0).serial,
            stream_serial(kSession, AudioChannel::kMicrophone, 1));
}

TEST_F(ChunkWriterTest, BoundariesCloseOnlyChunksThatHoldSamples) {
  auto w = writer();
  // A boundary on an empty chunk is a success without a value, which callers must tell apart from
  // an error: the outer result holds, the inner optional is empty.
  auto nothing = force_chunk_boundary(w, store());
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_TRUE(rows().empty());

  ASSERT_TRUE(append_samples(w, tone(100), store()).has_value());
  auto closed = force_chunk_boundary(w, store());
  ASSERT_TRUE(closed.has_value() && closed->has_value());
  // Durations are cut down to whole milliseconds: 100 samples are 6.25 ms and give 6. The exact
  // length remains in sample_count.
  EXPECT_EQ((*closed)->duration_ms, 6u);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sample_count, 100);
  // 100 samples decode to exactly 300 at 48 kHz, so the silence that fills up the last Opus frame
  // is not handed out as audio.
  EXPECT_EQ(testing::decode_opus(open_chunk(stored[0])).samples.size(), 300u);

  // The close left a fresh, empty chunk behind, so a second boundary right after it adds no row.
  auto again = force_chunk_boundary(w, store());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ChunkWriterTest, FreeSpaceFloorIsExactly300MiB) {
  // 300 MiB is 300 * 1024 * 1024 = 314,572,800 bytes. Exactly that much still stores the chunk,
  // and one byte less refuses it.
  const struct {
    std::uint64_t free;
    bool stored;
  } cases[] = {
      {314'572'800, true},
      {314'572'799, false},
      {0, false},
      {std::numeric_limits<std::uint64_t>::max(), true},  // what an unreadable file system gives
  };
  // One writer goes through all the cases, so the last one also proves that a chunk can be stored
  // after two refusals. The count runs 1, 1, 1, 2.
  std::uint32_t expected_rows = 0;
  auto w = writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    // Taken before the close, because a stored chunk moves the writer on while a refused one does
    // not. The cases see 0, 1, 1, 1.
    const std::uint32_t sequence = w.sequence();
    ASSERT_TRUE(append_samples(w, tone(500), store()).has_value());
    auto closed = force_chunk_boundary(w, store([&](const fs::path& p) {
      // The free space is asked for the data folder itself, which exists before the recordings
      // folders do.
      EXPECT_EQ(p, dir_.path());
      return c.free;
    }));
    const auto file = chunk_file_path(dir_.path(), kSession, AudioChannel::kMicrophone, sequence);
    if (c.stored) {
      ASSERT_TRUE(closed.has_value()) << closed.error().text();
      ++expected_rows;
      EXPECT_EQ(w.sequence(), sequence + 1);
      EXPECT_TRUE(fs::exists(file));
    } else {
      ASSERT_FALSE(closed.has_value());
      // The error carries the number of free bytes that was measured, so the probe's value can be
      // compared exactly.
      EXPECT_EQ(closed.error(), AppError::disk_full(c.free));
      // Nothing written; the same sequence is open again for the next chunk.
      EXPECT_FALSE(fs::exists(file));
      EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
      EXPECT_EQ(w.sequence(), sequence);
      ASSERT_NE(w.stream(), nullptr);
      // The 500 refused samples are dropped with their chunk. The new stream starts empty and does
      // not carry them into the next file.
      EXPECT_EQ(w.stream()->samples_in(), 0u);
    }
    EXPECT_EQ(rows().size(), expected_rows);
  }
}

TEST(AvailableDiskBytes, UnreadablePathCountsAsUnlimited) {
  testing::TempDir dir;
  // A real folder has to give a value strictly between the two extremes; otherwise the maximum
  // returned for the missing folder could not be told from a normal reading. That maximum passes
  // the disk floor, so a failed reading does not stop a recording.
  const auto free = available_disk_bytes(dir.path());
  EXPECT_GT(free, 0u);
  EXPECT_LT(free, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(available_disk_bytes(dir.path() / "no" / "such" / "folder"),
            std::numeric_limits<std::uint64_t>::max());
}

// open_chunk compares sha256_hex with the stored digest, which would not notice a mistake common
// to both sides. Published digests tie the function to the standard and to lowercase hex.
TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ChunkWriterTest, SystemChannelFilesAreNamedBySequence) {
  // Sequences are padded to six digits, not cut to six: 12 becomes 000012, while 1234567 keeps all
  // seven digits.
  EXPECT_EQ(chunk_file_path(dir_.path(), kSession, AudioChannel::kSystem, 1234567).filename(),
            "1234567.opus");
  // A writer can begin at any given sequence, and its first file and row use that number.
  auto w = writer(AudioChannel::kSystem, 12);
  ASSERT_TRUE(append_samples(w, tone(1000), store()).has_value());
  ASSERT_TRUE(force_chunk_boundary(w, store()).has_value());
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const auto folder = dir_.path() / "recordings" / kSession.to_string() / "system";
  EXPECT_EQ(fs::path(stored[0].path), folder / "000012.opus");
  EXPECT_EQ(stored[0].channel, "system");
  EXPECT_EQ(stored[0].sequence, 12u);
  std::vector<std::string> names;
  // Listing the whole folder, instead of testing for one name, also catches temporary files and
  // stray chunks.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"000012.opus"});
  open_chunk(stored[0]);
}

// A database that refuses chunk rows while the table `refusing` holds a row, as one whose
// write lock another process holds.
void refuse_rows_while_asked(Db& db) {
  ASSERT_TRUE(db.with([](Conn& c) {
    // The WHEN clause is evaluated for every insert, so the refusal lasts exactly as long as the
    // table holds a row. RAISE(ABORT) undoes the insert and returns an error to the caller, while
    // the connection stays usable.
    return c.execute_batch(
        "CREATE TABLE refusing (x INTEGER); INSERT INTO refusing VALUES (1);"
        "CREATE TRIGGER refuse_rows BEFORE INSERT ON local_audio_chunks "
        "WHEN EXISTS (SELECT 1 FROM refusing) "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  }));
}

void stop_refusing(Db& db) {
  // Only the row is deleted. The trigger remains and still reads the table, so dropping the table
  // would make later inserts fail for another reason.
  ASSERT_TRUE(db.with([](Conn& c) { return c.execute_batch("DELETE FROM refusing"); }));
}

// Rows the database refuses lose nothing: each chunk keeps its file and its sequence, the
// channel goes on, and the rows are stored in order once the database takes them again.
TEST_F(ChunkWriterTest, RefusedRowsWaitAndAreStoredInOrderOnceTheDatabaseTakesThem) {
  refuse_rows_while_asked(*db_);
  auto w = writer();
  std::vector<FinishedChunk> finished;
  // Of the 1,600 blocks of 160 samples, the 800th and the 1,600th each fill a chunk. Those two
  // appends report the refused row; the ones between them succeed although a row is waiting.
  auto errors = feed(w, 2 * 128000, store(), &finished);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_EQ(e.kind(), ErrorKind::kDatabase);
  EXPECT_TRUE(finished.empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(w.waiting_rows(), 2u);
  // The sequence advances because both files exist under 0 and 1; reusing a number would overwrite
  // audio. The count of stored chunks stays at 0, since it follows the rows and not the files.
  EXPECT_EQ(w.sequence(), 2u);
  EXPECT_EQ(w.stored_chunks(), 0u);
  EXPECT_EQ(w.unstored_samples(), 0u) << "the audio of both is on disk";
  ASSERT_TRUE(w.row_refusal().has_value());
  for (std::uint32_t sequence : {0u, 1u}) {
    EXPECT_TRUE(fs::exists(chunk_file_path(dir_.path(), kSession, AudioChannel::kMicrophone, sequence)));
  }
  // Still refused: nothing changes.
  EXPECT_FALSE(store_waiting_rows(w, store()).has_value());
  EXPECT_EQ(w.waiting_rows(), 2u);

  stop_refusing(*db_);
  errors = feed(w, 128000, store(), &finished);
  EXPECT_TRUE(errors.empty());
  // Only the chunk closed by this feed is reported as finished. The two older ones are visible
  // through the writer's count of stored chunks, which rises from 0 to 3.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].sequence, 2u);
  EXPECT_EQ(w.waiting_rows(), 0u);
  EXPECT_FALSE(w.row_refusal().has_value());
  EXPECT_EQ(w.stored_chunks(), 3u);

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].sequence, i);
    EXPECT_EQ(stored[i].start_monotonic_ns, std::int64_t{i} * 8'000'000'000);
    EXPECT_EQ(stored[i].sample_count, 128000);
    // One queue entry for each chunk shows that the repeated tries did not queue it twice.
    EXPECT_EQ(queue_statuses(stored[i].id).size(), 1u);
    EXPECT_EQ(testing::decode_opus(open_chunk(stored[i])).samples.size(), 384000u);
  }
}

// A waiting row is tried again on its own, without a later chunk.
TEST_F(ChunkWriterTest, AWaitingRowIsStoredByTheNextTry) {
  refuse_rows_while_asked(*db_);
  auto w = writer();
  ASSERT_TRUE(append_samples(w, tone(4000), store()).has_value());
  auto closed = force_chunk_boundary(w, store());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::kDatabase);
  stop_refusing(*db_);
  auto tried = store_waiting_rows(w, store());
  ASSERT_TRUE(tried.has_value()) << tried.error().text();
  // The result is the number of rows stored by this call, so a second call with nothing waiting
  // succeeds with 0.
  EXPECT_EQ(*tried, 1u);
  EXPECT_EQ(*store_waiting_rows(w, store()), 0u);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sample_count, 4000);
  open_chunk(stored[0]);
}

// Another connection holds the write lock: the insert gives up after a short wait instead of the
// connection's busy timeout, and holds the Db lock no longer than that.
TEST_F(ChunkWriterTest, ARowInsertWaitsOnlyBrieflyForAnotherConnectionsLock) {
  // A separate connection to the same database file is needed, because SQLite does not lock a
  // connection out by its own transaction.
  auto other = Db::open(dir_.path() / "tovelin.sqlite");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->with([](Conn& c) { return c.execute_batch("BEGIN EXCLUSIVE"); }));
  auto w = writer();
  ASSERT_TRUE(append_samples(w, tone(4000), store()).has_value());
  // Only the close is timed. The 4,000 samples appended before it do not fill a chunk, so they
  // insert no row.
  const auto began = std::chrono::steady_clock::now();
  auto closed = force_chunk_boundary(w, store());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::kDatabase);
  EXPECT_LT(took, 2s) << "the close waited out the busy timeout";
  // The chunk is not lost to the lock: its row waits and is stored after the rollback below.
  EXPECT_EQ(w.waiting_rows(), 1u);
  ASSERT_TRUE((*other)->with([](Conn& c) { return c.execute_batch("ROLLBACK"); }));
  ASSERT_TRUE(store_waiting_rows(w, store()).has_value());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ChunkWriterTest, AFailedFileWriteLosesOneChunkAndTheChannelGoesOn) {
  // A plain file where the channel folder belongs makes the folder step fail.
  const auto folder = dir_.path() / "recordings" / kSession.to_string() / "microphone";
  fs::create_directories(folder.parent_path());
  // The temporary stream closes at the end of the statement and leaves a plain file with the name
  // of the folder, so the folder cannot be created until the file is removed.
  std::ofstream(folder) << "in the way";
  auto w = writer();
  ASSERT_TRUE(append_samples(w, tone(4000), store()).has_value());
  auto failed = force_chunk_boundary(w, store());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kStorage);
  EXPECT_TRUE(rows().empty());

  fs::remove(folder);
  ASSERT_TRUE(append_samples(w, tone(4000), store()).has_value());
  auto closed = force_chunk_boundary(w, store());
  ASSERT_TRUE(closed.has_value() && closed->has_value()) << (closed ? "" : closed.error().text());
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // No file was written for the failed chunk, so its sequence is used again. Its time is not: the
  // lost 4,000 samples still count, and this chunk starts at 4,000 * 62,500 = 250,000,000 ns.
  EXPECT_EQ(stored[0].sequence, 0u);
  EXPECT_EQ(stored[0].start_monotonic_ns, 4000 * 62500);
  EXPECT_EQ(stored[0].sample_count, 4000);
}

// A close that fails inside a block: the rest of the block is not lost with the chunk, so the
// next chunk holds it and sits where it belongs on the timeline, under the sequence that no file
// was written for.
TEST_F(ChunkWriterTest, TheRestOfABlockAfterAFailedCloseStartsTheNextChunk) {
  const auto folder = dir_.path() / "recordings" / kSession.to_string() / "microphone";
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "in the way";
  auto w = writer();
  // The block holds one full chunk and 2,000 samples more. The close fails at 128,000, and the
  // append reports that error only after taking in the rest, so the total reaches 130,000.
  auto failed = append_samples(w, tone(130000), store());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kStorage);
  EXPECT_EQ(w.total(), 130000u);
  fs::remove(folder);
  ASSERT_TRUE(append_samples(w, tone(1000), store()).has_value());
  auto closed = force_chunk_boundary(w, store());
  ASSERT_TRUE(closed.has_value() && closed->has_value());
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sequence, 0u);
  EXPECT_EQ(stored[0].start_monotonic_ns, 8'000'000'000);
  // 2,000 samples from the failed block and 1,000 from the next append make 3,000, starting at 8
  // s.
  EXPECT_EQ(stored[0].sample_count, 3000);
  EXPECT_EQ(w.stored_chunks(), 1u);
  // The count returns to 0 with the stored chunk although 128,000 earlier samples were lost, so it
  // is no total of all losses.
  EXPECT_EQ(w.unstored_samples(), 0u);
}

// ---- the thread ----

// What the writer handed to on_halt.
struct HaltSeen {
  std::mutex mutex;
  std::vector<AppError> reasons;
  std::vector<AppError> get() {
    std::lock_guard lock(mutex);
    return reasons;
  }
};

// The test's end of a running writer. The flag, counters and halt list are shared with the task,
// so they stay valid whichever side ends first. The future comes from std::async and its
// destructor waits for the thread, so a test must let the writer end through the stop flag, the
// loss of the sender or a halt before this object goes away.
struct WriterThread {
  BlockSender sender;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChunkCounter> chunks_written = std::make_shared<ChunkCounter>();
  std::shared_ptr<HaltSeen> halts = std::make_shared<HaltSeen>();
  std::shared_ptr<UnstoredRows> unstored = std::make_shared<UnstoredRows>();
  std::future<void> done;

  // Empty samples with the boundary flag set ask only for a close. The result turns false once the
  // receiver is gone, which tests use to see that the thread has released it.
  bool send(AudioChannel channel, std::vector<float> samples, bool boundary = false) {
    CaptureBlock block;
    block.samples = std::move(samples);
    block.channel = channel;
    block.boundary = boundary;
    return sender.send(std::move(block));
  }
  // Sends `count` samples in 100 ms blocks.
  void send_tone(AudioChannel channel, std::size_t count) {
    // The wave starts at phase zero in each call, so two calls for the same channel are not
    // continuous; tests that use this check sample counts and not the sound. A short remainder
    // goes out as a smaller block.
    const auto signal = tone(count);
    for (std::size_t at = 0; at < count; at += 1600) {
      const auto end = std::min<std::size_t>(at + 1600, count);
      ASSERT_TRUE(send(channel, std::vector<float>(signal.begin() + at, signal.begin() + end)));
    }
  }
  // Polls the counter the way the snapshot command reads it.
  bool stored_at_least(std::uint32_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (chunks_written->value() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool ended_within(std::chrono::seconds bound) {
    return done.wait_for(bound) == std::future_status::ready;
  }
  // Blocks sent before the stop are still drained and their open chunks closed. Once this returns
  // without a failure the thread has finished, so rows, counters and logs no longer change.
  void stop_and_wait() {
    stop->store(true);
    ASSERT_TRUE(ended_within(kGenerous));
  }
};

// Waits for at least n events, because the thread may log more between two polls. It gives false
// when the time is up, so the caller decides how to fail.
bool wait_until_logged(const testing::CaptureLog& log, std::string_view message, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (log.count(message) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ChunkWriterThreadTest : public ChunkWriterTest {
 protected:
  WriterThread start(std::uint32_t first_mic = 0, std::uint32_t first_sys = 0,
                     FreeSpaceProbe probe = {}) {
    auto channel = make_block_channel(512);
    WriterThread t;
    // This is a copy. The local channel with its own sender goes away on return, which leaves the
    // one in the result as the last sender, so that resetting it ends the stream.
    t.sender = channel.sender;
    ChunkWriterTask task{.receiver = std::move(channel.receiver),
                         .data_dir = dir_.path(),
                         .stop = t.stop,
                         .db = db_,
                         .chunks_written = t.chunks_written,
                         .session_id = kSession,
                         .key = key_,
                         .first_microphone_sequence = first_mic,
                         .first_system_sequence = first_sys,
                         .free_space = std::move(probe),
                         .on_halt = [halts = t.halts](AppError reason) {
                           std::lock_guard lock(halts->mutex);
                           halts->reasons.push_back(std::move(reason));
                         },
                         .unstored_rows = t.unstored};
    // The launch policy has to be async: with the default one the task could be deferred until
    // someone waits for it, and the timed waits would not start it. The lambda is mutable because
    // it moves the task out when it runs.
    t.done = std::async(std::launch::async,
                        [task = std::move(task)]() mutable { chunk_writer_main(std::move(task)); });
    return t;
  }
};

TEST_F(ChunkWriterThreadTest, BothChannelsAreStoredAndTheOpenChunksClosedAtStop) {
  testing::CaptureLog log;
  // Each channel has its own starting sequence, so the microphone's chunks are 5 and 6 while the
  // system's single chunk is 0.
  auto t = start(5, 0);
  // 130,000 samples give one full chunk while running and 2,000 samples that are stored only
  // because the stop closes the open chunk.
  t.send_tone(AudioChannel::kMicrophone, 130000);
  t.send_tone(AudioChannel::kSystem, 100);
  t.stop_and_wait();

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].channel, "microphone");
  EXPECT_EQ(stored[0].sequence, 5u);
  EXPECT_EQ(stored[0].sample_count, 128000);
  EXPECT_EQ(stored[1].channel, "microphone");
  EXPECT_EQ(stored[1].sequence, 6u);
  EXPECT_EQ(stored[1].sample_count, 2000);
  EXPECT_EQ(stored[1].start_monotonic_ns, 8'000'000'000);
  EXPECT_EQ(stored[2].channel, "system");
  EXPECT_EQ(stored[2].sequence, 0u);
  EXPECT_EQ(stored[2].sample_count, 100);
  EXPECT_EQ(stored[2].duration_ms, 6u);
  for (const auto& row : stored) open_chunk(row);
  // Chunks closed while draining count like the others.
  EXPECT_EQ(t.chunks_written->value(), 3u);
  EXPECT_EQ(log.count("chunk_writer_finished"), 1u);
  EXPECT_EQ(log.count("chunk_persisted"), 3u);
  for (const auto& e : log.events()) EXPECT_NE(e.level, log::Level::kError) << e.message;

  // The receiver is gone with the thread.
  EXPECT_FALSE(t.send(AudioChannel::kMicrophone, tone(10)));
}

TEST_F(ChunkWriterThreadTest, BoundaryBlocksCloseChunksThatHoldSamples) {
  auto t = start();
  ASSERT_TRUE(t.send(AudioChannel::kSystem, {}, true));  // empty chunk: nothing
  t.send_tone(AudioChannel::kSystem, 3000);
  ASSERT_TRUE(t.send(AudioChannel::kSystem, {}, true));
  t.send_tone(AudioChannel::kSystem, 1000);
  t.stop_and_wait();
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].sample_count, 3000);
  EXPECT_EQ(stored[1].sample_count, 1000);
  // The boundary itself takes no time: the second chunk starts right after 3,000 samples, at
  // 187,500,000 ns.
  EXPECT_EQ(stored[1].start_monotonic_ns, 3000 * 62500);
  EXPECT_EQ(t.chunks_written->value(), 2u);
}

TEST_F(ChunkWriterThreadTest, AStopWithEmptyChunksStoresNothing) {
  auto t = start();
  t.stop_and_wait();
  EXPECT_TRUE(rows().empty());
  // The recordings folder is created only when a chunk is written, so an empty recording leaves no
  // trace on disk.
  EXPECT_FALSE(fs::exists(dir_.path() / "recordings"));
  EXPECT_EQ(t.chunks_written->value(), 0u);
}

TEST_F(ChunkWriterThreadTest, EverySenderGoneEndsTheThreadAfterTheLastChunks) {
  auto t = start();
  t.send_tone(AudioChannel::kMicrophone, 500);
  // Drops the last sender. The thread first stores the 500 samples of the open chunk and then
  // ends, without anyone setting the stop flag.
  t.sender.reset();
  ASSERT_TRUE(t.ended_within(kGenerous));
  EXPECT_FALSE(t.stop->load());
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sample_count, 500);
}

TEST_F(ChunkWriterThreadTest, AFullDiskStopsTheWriterByItself) {
  testing::CaptureLog log;
  // One byte below the floor is enough to refuse the first close, which the full chunk sent next
  // brings about.
  auto t = start(0, 0, [](const fs::path&) { return kDiskFloorBytes - 1; });
  t.send_tone(AudioChannel::kMicrophone, 128000);
  ASSERT_TRUE(t.ended_within(kGenerous));
  // The test has not touched the flag; the writer raised it itself, so that others sharing it
  // learn of the halt.
  EXPECT_TRUE(t.stop->load());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(t.chunks_written->value(), 0u);
  const auto full = log.events_named("disk_full_stopping_capture");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].target, "tovelin_lib::recorder");
  EXPECT_EQ(full[0].field("available_bytes"), "314572799");
  EXPECT_EQ(log.count("chunk_writer_finished"), 1u);
  EXPECT_FALSE(t.send(AudioChannel::kMicrophone, tone(10)));
  const auto halts = t.halts->get();
  ASSERT_EQ(halts.size(), 1u);
  EXPECT_EQ(error_code(halts[0]), "disk_full");
  // The hint is the measured free space as text, the same number that the log event carries.
  EXPECT_EQ(error_hint(halts[0]), "314572799");
}

// Closes that keep failing: one lost chunk is survived, but once a channel has stored nothing
// for more than a chunk length the writer stops and says why; with the disk at its floor by
// then, the reason is the full disk.
TEST_F(ChunkWriterThreadTest, ChunkWritesThatKeepFailingStopTheWriterAndSayWhy) {
  struct Case {
    std::uint64_t free;
    std::string_view code;
  };
  // Both cases use the same folder and database. Neither stores a chunk, so the second starts from
  // the same state as the first.
  for (const Case c : {Case{kDiskFloorBytes, "storage_failure"}, Case{0, "disk_full"}}) {
    SCOPED_TRACE(c.code);
    const auto folder = dir_.path() / "recordings" / kSession.to_string() / "microphone";
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "in the way";
    // The space runs out only after the second close has failed (a write failing for want of
    // room).
    auto closes = std::make_shared<std::atomic<int>>(0);
    auto t = start(0, 0, [c, closes](const fs::path&) {
      // The first two calls report just enough space, so those closes pass the space check and
      // fail on the blocked folder. Later calls report c.free, which decides between the two halt
      // reasons.
      return closes->fetch_add(1) < 2 ? kDiskFloorBytes : c.free;
    });
    t.send_tone(AudioChannel::kMicrophone, 3 * 128000);
    ASSERT_TRUE(t.ended_within(kGenerous)) << "the writer went on storing nothing";
    EXPECT_TRUE(t.stop->load());
    const auto halts = t.halts->get();
    ASSERT_EQ(halts.size(), 1u);
    EXPECT_EQ(error_code(halts[0]), c.code);
    EXPECT_EQ(t.chunks_written->value(), 0u);
    fs::remove(folder);
  }
}

// Rows refused while the recording runs are stored by the writer itself once the database takes
// them again; the recording goes on meanwhile and loses nothing.
TEST_F(ChunkWriterThreadTest, RefusedRowsAreStoredLaterAndTheRecordingGoesOn) {
  testing::CaptureLog log;
  refuse_rows_while_asked(*db_);
  auto t = start();
  // Two full chunks whose rows are refused, and 800 samples that stay in the open chunk until the
  // stop.
  t.send_tone(AudioChannel::kMicrophone, 2 * 128000 + 800);
  // Failures met while draining after a stop are not logged: let the thread reach them first.
  ASSERT_TRUE(wait_until_logged(log, "chunk_row_waiting", 2));
  EXPECT_EQ(t.chunks_written->value(), 0u);
  EXPECT_EQ(t.unstored->count(), 2u);
  ASSERT_TRUE(t.unstored->refusal().has_value());
  EXPECT_EQ(error_code(*t.unstored->refusal()), "database_failure");
  stop_refusing(*db_);
  // No block is sent after the refusal ends, so the count can rise only through the writer's own
  // repeated tries.
  ASSERT_TRUE(t.stored_at_least(2)) << "the waiting rows were not tried again";
  EXPECT_EQ(t.unstored->count(), 0u);
  t.stop_and_wait();
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i].sequence, i);
    EXPECT_EQ(stored[i].start_monotonic_ns, std::int64_t{i} * 8'000'000'000);
    open_chunk(stored[i]);
  }
  EXPECT_EQ(stored[2].sample_count, 800);
  EXPECT_EQ(t.chunks_written->value(), 3u);
  EXPECT_EQ(t.unstored->count(), 0u);
  // Waiting rows do not count as lost audio: the writer neither halts nor logs a failed write,
  // even though two whole chunks went by without a stored row.
  EXPECT_TRUE(t.halts->get().empty());
  EXPECT_EQ(log.count("chunk_write_failed"), 0u);
  EXPECT_EQ(log.count("chunk_rows_not_stored"), 0u);
  for (const auto& e : log.events_named("chunk_row_waiting")) {
    EXPECT_EQ(e.field("code"), "database_failure");
  }
  for (const auto& e : log.events()) {
    // Log fields must not contain the session id, and this looks through every field of every
    // captured event.
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find(kSession.to_string()), std::string::npos);
  }
}

// Rows the database still refuses when the writer ends stay without a row, their files in place
// and counted for the recording; the recovery's adoption then stores them as they were.
TEST_F(ChunkWriterThreadTest, RowsStillRefusedAtTheEndAreLeftForAdoption) {
  testing::CaptureLog log;
  refuse_rows_while_asked(*db_);
  auto t = start();
  t.send_tone(AudioChannel::kMicrophone, 128000 + 500);
  t.send_tone(AudioChannel::kSystem, 300);
  // Only the first microphone chunk is refused while the thread runs. The 500 and 300 samples
  // still open are closed by the stop, and their rows are refused during the drain.
  ASSERT_TRUE(wait_until_logged(log, "chunk_row_waiting", 1));
  const auto stopped_at = std::chrono::steady_clock::now();
  t.stop_and_wait();
  const auto end_wait = std::chrono::steady_clock::now() - stopped_at;
  // At its end the writer keeps trying for kEndRowWait before it gives the rows up. The 50 ms
  // allow for small timing differences.
  EXPECT_GE(end_wait, kEndRowWait - 50ms) << "the end gave the rows no time";
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(t.chunks_written->value(), 0u);
  // Two microphone chunks and one system chunk. They are reported together in a single log event
  // that carries the count.
  EXPECT_EQ(t.unstored->count(), 3u);
  EXPECT_TRUE(t.halts->get().empty());
  const auto left = log.events_named("chunk_rows_not_stored");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].field("chunks"), "3");
  EXPECT_EQ(left[0].field("code"), "database_failure");

  stop_refusing(*db_);
  // Runs after the writer has ended and the database accepts rows again. It must use the key the
  // files were sealed with, and it gives the rows the same sequences, start times and sample
  // counts they would have had.
  auto adopted = adopt_unlisted_chunks(*db_, dir_.path(), key_, kSession);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().text();
  EXPECT_EQ(adopted->whole, 3u);
  EXPECT_EQ(adopted->unreadable, 0u);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].channel, "microphone");
  EXPECT_EQ(stored[0].sample_count, 128000);
  EXPECT_EQ(stored[1].sequence, 1u);
  EXPECT_EQ(stored[1].start_monotonic_ns, 8'000'000'000);
  EXPECT_EQ(stored[1].sample_count, 500);
  EXPECT_EQ(stored[2].channel, "system");
  EXPECT_EQ(stored[2].sample_count, 300);
  for (const auto& row : stored) open_chunk(row);
}

}  // namespace
}  // namespace tovelin::audio
