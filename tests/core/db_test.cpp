/*
 * Pins down how the store opens, upgrades and protects its SQLite file, and how statements, row
 * reads, transactions and locking behave on top of it. The opening tests put a directory into a
 * chosen state, such as fresh, partly migrated or damaged, and then look at the outcome of
 * open_database and the captured log. The schema and statement tests share a fixture that opens a
 * migrated store and sends SQL through Db::with, which lends the connection to a callback. The
 * last tests use threads and a second connection to check who waits for whom. A log capture has to
 * start after any setup whose events it must not see.
 */
#include "core/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <limits>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace tovelin {
namespace {

using testing::CaptureLog;
using testing::TempDir;

// A failed open is recorded as a non-fatal failure and gives a null pointer, so callers assert on
// the result before they dereference it.
std::shared_ptr<Db> open_or_die(const std::filesystem::path& dir) {
  auto db = open_database(dir);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  return db ? *db : nullptr;
}

// Reads column 0 of the first row as an integer. A failed call is recorded as a test failure and
// gives -1; a query without rows gives -1 too but records nothing, so the caller's own comparison
// has to catch it.
std::int64_t scalar(Db& db, std::string_view sql, Params params = {}) {
  auto v = db.with([&](Conn& c) {
    return c.query_one(sql, params, [](const Row& row) { return row.integer(0); });
  });
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v && *v ? **v : -1;
}

std::string text_of(Db& db, std::string_view sql, Params params = {}) {
  auto v = db.with([&](Conn& c) {
    return c.query_one(sql, params, [](const Row& row) { return row.text(0); });
  });
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v && *v ? **v : std::string("<none>");
}

// Uses execute_batch because the callers pass several statements in one string, which execute
// refuses. The ASSERT leaves just this helper; the calling test runs on with the failure recorded.
void exec(Db& db, std::string_view sql) {
  auto s = db.with([&](Conn& c) { return c.execute_batch(sql); });
  ASSERT_TRUE(s.has_value()) << s.error().text();
}

// The names start with a zero-padded number, so sorting by name gives the order of the migrations
// and the result can be compared with kAllMigrations directly.
std::vector<std::string> applied_migrations(Db& db) {
  auto names = db.with([](Conn& c) {
    return c.query("SELECT name FROM schema_migrations ORDER BY name", {},
                   [](const Row& row) { return row.text(0); });
  });
  EXPECT_TRUE(names.has_value());
  return names.value_or(std::vector<std::string>{});
}

// Returns the migration names in the order they were logged and checks the target and level of
// each event on the way.
std::vector<std::string> migration_events(const CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events_named("migration_applied")) {
    EXPECT_EQ(e.target, "tovelin_lib::db");
    EXPECT_EQ(e.level, log::Level::kInfo);
    out.push_back(e.field("migration"));
  }
  return out;
}

// Compared both with the log order and with the name-sorted table, so the entries must stand in
// the order they are applied. A new migration has to be added here and to the shorter lists in the
// upgrade tests below.
const std::vector<std::string> kAllMigrations = {"0001_initial", "0002_durable_server_sync",
                                                 "0003_discard_tombstones", "0004_recording_makers"};

// A file as an older version left it: only the first migration, with sessions in it.
void write_initial_only_file(const std::filesystem::path& dir) {
  // Db::open connects without running migrations; open_database would bring the file up to date at
  // once and leave nothing to upgrade.
  auto db = Db::open(dir / "tovelin.sqlite");
  ASSERT_TRUE(db.has_value());
  exec(**db,
       "CREATE TABLE schema_migrations (name TEXT PRIMARY KEY,"
       " applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
  // Runs the real SQL of the first migration, but not through run_migrations, so the bookkeeping
  // table above and the name below have to be written by hand. Without that name the next open
  // would try the first migration again.
  exec(**db, schema_migrations()[0].sql);
  exec(**db,
       "INSERT INTO schema_migrations (name) VALUES ('0001_initial');"
       "INSERT INTO local_recording_sessions (id, state, source, started_monotonic_ns,"
       " started_wall_time) VALUES"
       " ('00000000-0000-4000-8000-000000000001', 'finalized', 'manual', 0, 't'),"
       " ('00000000-0000-4000-8000-000000000002', 'recording', 'manual', 0, 't'),"
       " ('00000000-0000-4000-8000-000000000003', 'kept_local', 'manual', 0, 't');");
}

// Relies on the three sessions of write_initial_only_file. The backfill gives each one a sync row:
// the 'finalized' session becomes 'pending', while 'recording' and 'kept_local' become 'waiting'.
void expect_backfilled(Db& db) {
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM local_session_sync"), 3);
  EXPECT_EQ(text_of(db, "SELECT finalization_status FROM local_session_sync WHERE session_id = ?1",
                    {"00000000-0000-4000-8000-000000000001"}),
            "pending");
  EXPECT_EQ(text_of(db, "SELECT finalization_status FROM local_session_sync WHERE session_id = ?1",
                    {"00000000-0000-4000-8000-000000000002"}),
            "waiting");
  EXPECT_EQ(text_of(db, "SELECT finalization_status FROM local_session_sync WHERE session_id = ?1",
                    {"00000000-0000-4000-8000-000000000003"}),
            "waiting");
  // Sessions from before makers were kept have none; their first claim gives them one.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM local_recording_sessions WHERE maker_user_id IS NULL"), 3);
}

TEST(OpenDatabaseTest, FreshDirectoryCreatesTheFileAndAppliesEveryMigrationOnce) {
  TempDir dir;
  // Has to exist before the open, since the migration events are logged during it.
  CaptureLog log;
  auto db = open_or_die(dir.path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tovelin.sqlite"));
  EXPECT_EQ(migration_events(log), kAllMigrations);
  EXPECT_EQ(applied_migrations(*db), kAllMigrations);
  // The journal mode is kept in the database file, whereas the three settings after it belong to a
  // connection and have to be set at each open. They are therefore read through the Db under test,
  // not through a second connection.
  EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(*db, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);
  for (std::string table : {"local_recording_sessions", "local_audio_chunks", "upload_queue",
                            "local_meeting_cache", "app_settings", "local_session_sync",
                            "discard_tombstones"}) {
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                     {table}),
              1)
        << table;
  }
}

TEST(OpenDatabaseTest, ReopeningRunsNoMigrationAndLogsNothing) {
  TempDir dir;
  { ASSERT_TRUE(open_or_die(dir.path())); }
  // Created after the first store has gone out of scope, so that it sees the events of the second
  // open alone.
  CaptureLog log;
  auto db = open_or_die(dir.path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(applied_migrations(*db), kAllMigrations);
}

TEST(OpenDatabaseTest, FileWithOnlyTheInitialMigrationIsBackfilledAndCompleted) {
  TempDir dir;
  write_initial_only_file(dir.path());
  CaptureLog log;
  auto db = open_or_die(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(migration_events(log),
            (std::vector<std::string>{"0002_durable_server_sync", "0003_discard_tombstones",
                                      "0004_recording_makers"}));
  EXPECT_EQ(applied_migrations(*db), kAllMigrations);
  expect_backfilled(*db);
}

TEST(OpenDatabaseTest, MigrationFailingPartWayLeavesNothingBehindAndTheNextOpenCompletesIt) {
  TempDir dir;
  write_initial_only_file(dir.path());
  {
    // An object that the second migration creates last already exists, so its batch fails after
    // the table, the backfill and the triggers ran.
    auto db = Db::open(dir.path() / "tovelin.sqlite");
    ASSERT_TRUE(db.has_value());
    // The index sits on a table that the first migration made, so nothing but its name gets in the
    // way of the second migration.
    exec(**db, "CREATE INDEX idx_session_finalization_ready ON app_settings (key)");
    CaptureLog log;
    Status outcome = (*db)->with([](Conn& c) {
      Status s = run_migrations(c);
      // Autocommit is on exactly when no transaction is open. It is checked within the same call,
      // before anything else can use the connection.
      EXPECT_TRUE(c.autocommit()) << "the failed migration left its transaction open";
      return s;
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::kDatabase);
    EXPECT_NE(outcome.error().text().find("already exists"), std::string::npos)
        << outcome.error().text();
    EXPECT_EQ(log.count("migration_applied"), 0u);
    EXPECT_EQ(applied_migrations(**db), std::vector<std::string>{"0001_initial"});
    // SQLite rolls back schema changes like row changes, so the table and the trigger created
    // before the failure must both be gone.
    EXPECT_EQ(scalar(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN"
                           " ('local_session_sync', 'local_session_sync_after_insert')"),
              0);
    // Clears the obstacle; the same file must then upgrade fully, which shows that the failed
    // attempt left nothing that a second run trips over.
    exec(**db, "DROP INDEX idx_session_finalization_ready");
  }
  auto db = open_or_die(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(applied_migrations(*db), kAllMigrations);
  expect_backfilled(*db);
}

// Installed into every connection the child process opens: the process dies in the middle of the
// second migration, after its table and backfill ran and before its triggers exist.
int die_before_first_trigger(void*, int action, const char* name, const char*, const char*,
                             const char*) {
  // SQLite calls the authorizer while it compiles a statement and passes the trigger's name as the
  // first string. The process therefore ends before the CREATE TRIGGER itself runs.
  if (action == SQLITE_CREATE_TRIGGER && name != nullptr &&
      std::strcmp(name, "local_session_sync_after_insert") == 0) {
    // _exit skips destructors and exit handlers, so nothing rolls back or closes the connection
    // and the next open has to cope with the files as they are. Status 0 tells the parent that
    // this point was reached.
    _exit(0);
  }
  return SQLITE_OK;
}

// Has the signature of an SQLite extension entry point. Any result other than SQLITE_OK would make
// the opening of the connection fail before a migration could start.
int install_crash_hook(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, die_before_first_trigger, nullptr);
  return SQLITE_OK;
}

TEST(OpenDatabaseTest, ProcessKilledInsideAMigrationIsCompletedByTheNextOpen) {
  TempDir dir;
  write_initial_only_file(dir.path());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An auto extension applies to each connection the process opens from then on. It is
    // registered after the fork, in the child, so that the parent's own open below is not killed
    // too. The cast is there because SQLite takes the entry point as a function without
    // parameters.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_crash_hook));
    (void)open_database(dir.path());
    _exit(3);  // the hook never fired
  }
  int status = 0;
  // Waiting here also makes sure that the child is gone, and its file locks with it, before the
  // parent opens the file.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not stop inside the migration";

  CaptureLog log;
  auto db = open_or_die(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(migration_events(log),
            (std::vector<std::string>{"0002_durable_server_sync", "0003_discard_tombstones",
                                      "0004_recording_makers"}));
  EXPECT_EQ(applied_migrations(*db), kAllMigrations);
  expect_backfilled(*db);
}

TEST(OpenDatabaseTest, AFileThatIsNotADatabaseFailsAsDatabaseFailure) {
  TempDir dir;
  {
    std::FILE* f = std::fopen((dir.path() / "tovelin.sqlite").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A page full of 'x' lacks the header that starts an SQLite file, so SQLite does not accept it
    // as a database.
    std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto db = open_database(dir.path());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::kDatabase);
  EXPECT_FALSE(db.error().text().empty());
}

TEST(OpenDatabaseTest, AFileWithADamagedPageIsRefusedAtOpen) {
  TempDir dir;
  std::int64_t root = 0;
  {
    auto db = open_or_die(dir.path());
    ASSERT_TRUE(db);
    // Each row holds at least 27 bytes of text (9 for the id, 9 for 'finalized', 6 for 'manual', 3
    // for 'now'). Two hundred rows make 5400 bytes or more, so the table does not fit into one
    // page of 4096 bytes.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(db->with([&](Conn& c) {
        return c.execute(
            "INSERT INTO local_recording_sessions (id, state, source, started_monotonic_ns,"
            " started_wall_time) VALUES (?1, 'finalized', 'manual', 0, 'now')",
            {fmt::format("session-{}", i)});
      }));
    }
    root = scalar(*db, "SELECT rootpage FROM sqlite_master WHERE name = 'local_recording_sessions'");
    // Page 1 holds the file header and the schema table. Damage there could stop the open earlier
    // and for another reason; the check also catches the -1 of a failed lookup.
    ASSERT_GT(root, 1);
  }  // the last connection checkpoints the WAL into the file
  {
    std::FILE* f = std::fopen((dir.path() / "tovelin.sqlite").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string zeros(12, '\0');
    // Pages are numbered from 1, so page n starts at (n - 1) * 4096; a root page of 5 would start
    // at byte 16384. The 12 bytes cleared there cover the b-tree page header, whose first byte
    // gives the page type, and 0 is no valid type.
    ASSERT_EQ(std::fseek(f, static_cast<long>((root - 1) * 4096), SEEK_SET), 0);
    std::fwrite(zeros.data(), 1, zeros.size(), f);
    std::fclose(f);
  }
  CaptureLog log;
  auto db = open_database(dir.path());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::kDatabase);
  // The prefix shows that the quick check refused the file, not some later statement that happened
  // to reach the bad page.
  EXPECT_TRUE(db.error().text().starts_with("quick check: the database file is damaged"))
      << db.error().text();
  EXPECT_TRUE(log.events().empty());  // no migration ran on it
}

TEST(OpenDatabaseTest, TheDatabaseAndItsCompanionsAreTheUsersAloneWhateverTheUmask) {
  TempDir dir;
  // With a umask of 0 nothing is taken away from the mode a file is created with, so a tight mode
  // has to come from the store itself. The umask belongs to the whole process and is put back
  // before the first ASSERT that could leave the test.
  const mode_t saved = ::umask(0);
  auto db = open_database(dir.path());
  ::umask(saved);
  ASSERT_TRUE(db.has_value());
  // A write in WAL mode needs the companion files, so the paths that the loop below looks at
  // exist.
  ASSERT_TRUE((*db)->with([](Conn& c) {
    return c.execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')");
  }));
  for (const auto& file : database_files(dir.path())) {
    SCOPED_TRACE(file.string());
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(OpenDatabaseTest, PathsWithNulOrInvalidUtf8AreRefused) {
  // The length 8 is passed because a plain C string would end at the NUL and leave the valid path
  // "/tmp/a". The bytes 0xff and 0xfe in the second path never occur in UTF-8.
  for (std::string bad : {std::string("/tmp/a\0b", 8), std::string("/tmp/\xff\xfe")}) {
    auto db = open_database(std::filesystem::path(bad));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind(), ErrorKind::kDatabase);
  }
}

// ---- schema behaviour ----

class SchemaTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use db_ without checking
  // it again.
  void SetUp() override {
    db_ = open_or_die(dir_.path());
    ASSERT_TRUE(db_);
  }
  // Hands the result back unjudged, since many tests expect a refusal and look at its error. On
  // success the value is the number of changed rows.
  Result<std::int64_t> run(std::string_view sql, Params params = {}) {
    return db_->with([&](Conn& c) { return c.execute(sql, params); });
  }
  // For setup that has to work. The default state is 'recording', so a test can make the change to
  // 'finalized' itself and watch what follows from it.
  void insert_session(const std::string& id, const std::string& state = "recording") {
    auto r = run("INSERT INTO local_recording_sessions (id, state, source, started_monotonic_ns,"
                 " started_wall_time) VALUES (?1, ?2, 'manual', 0, 't')",
                 {id, state});
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // Returns the result instead of asserting, because the constraint tests need the refusal. The
  // parameters are the columns that the unique and foreign keys look at; the other values are
  // fixed filler.
  Result<std::int64_t> insert_chunk(const std::string& id, const std::string& session,
                                    std::int64_t sequence, const std::string& channel = "microphone") {
    return run("INSERT INTO local_audio_chunks (id, session_id, channel, sequence, path,"
               " start_monotonic_ns, sample_count, duration_ms, sha256, size_bytes)"
               " VALUES (?1, ?2, ?3, ?4, 'p', 0, 1, 1, 'h', 1)",
               {id, session, channel, sequence});
  }
  // Session and chunk are given separately, so a test can pair an existing session with a missing
  // chunk.
  Result<std::int64_t> insert_queue(const std::string& id, const std::string& session,
                                    const std::string& chunk) {
    return run("INSERT INTO upload_queue (id, session_id, chunk_id) VALUES (?1, ?2, ?3)",
               {id, session, chunk});
  }
  std::int64_t count(std::string_view sql, Params params = {}) { return scalar(*db_, sql, params); }

  // Declared before db_, so it is destroyed after it: the fixture lets go of its store before the
  // directory is removed.
  TempDir dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(SchemaTest, InsertingASessionCreatesItsSyncRowOnce) {
  insert_session("s1");
  // Nothing here writes to local_session_sync, so this row comes from the insert trigger on the
  // sessions table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_session_sync WHERE session_id = 's1'"
                  " AND finalization_status = 'waiting' AND registration_attempt_count = 0"),
            1);
  auto again = run("INSERT INTO local_recording_sessions (id, state, source, started_monotonic_ns,"
                   " started_wall_time) VALUES ('s1', 'recording', 'manual', 0, 't')");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::kDatabase);
  EXPECT_NE(again.error().text().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_session_sync"), 1);
}

TEST_F(SchemaTest, FinalizingASessionMakesItsFinalizationPendingOnlyOnTheChange) {
  insert_session("s1");
  // Gives the columns values that cannot be mistaken for defaults. Finalizing must then clear the
  // error and move the time from 2999 to now, while the attempt count stays at 4.
  ASSERT_TRUE(run("UPDATE local_session_sync SET finalization_attempt_count = 4,"
                  " finalization_last_error = 'boom', finalization_next_at = '2999-01-01 00:00:00'")
                  .has_value());
  ASSERT_TRUE(run("UPDATE local_recording_sessions SET state = 'finalized' WHERE id = 's1'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_session_sync WHERE finalization_status = 'pending'"
                  " AND finalization_last_error IS NULL AND finalization_attempt_count = 4"
                  " AND finalization_next_at <= datetime('now')"),
            1);

  // Neither a second finalized nor another column touches the sync row again.
  ASSERT_TRUE(run("UPDATE local_session_sync SET finalization_status = 'done',"
                  " finalization_last_error = 'kept'"));
  // The state is already 'finalized', so this update writes the column without changing it, and
  // the 'done' set above must survive.
  ASSERT_TRUE(run("UPDATE local_recording_sessions SET state = 'finalized' WHERE id = 's1'"));
  ASSERT_TRUE(run("UPDATE local_recording_sessions SET title = 'x' WHERE id = 's1'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_session_sync WHERE finalization_status = 'done'"
                  " AND finalization_last_error = 'kept'"),
            1);

  // Any other state change leaves it alone too.
  insert_session("s2");
  ASSERT_TRUE(run("UPDATE local_recording_sessions SET state = 'kept_local' WHERE id = 's2'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_session_sync WHERE session_id = 's2'"
                  " AND finalization_status = 'waiting'"),
            1);
}

TEST_F(SchemaTest, DeletingASessionCascadesToChunksQueueRowsAndSyncRowOnly) {
  insert_session("s1");
  insert_session("s2");
  ASSERT_TRUE(insert_chunk("c1", "s1", 0));
  ASSERT_TRUE(insert_chunk("c2", "s1", 0, "system"));
  ASSERT_TRUE(insert_chunk("c3", "s2", 0));
  ASSERT_TRUE(insert_queue("q1", "s1", "c1"));
  ASSERT_TRUE(insert_queue("q2", "s1", "c2"));
  ASSERT_TRUE(insert_queue("q3", "s2", "c3"));
  // Neither this row nor the cache row below goes away with the session, although the cache row
  // names 's1' as its local session.
  ASSERT_TRUE(run("INSERT INTO discard_tombstones (meeting_id, idempotency_key) VALUES ('m1', 'k')"));
  ASSERT_TRUE(run("INSERT INTO local_meeting_cache (meeting_id, status, local_session_id)"
                  " VALUES ('m1', 'ready', 's1')"));

  auto deleted = run("DELETE FROM local_recording_sessions WHERE id = 's1'");
  ASSERT_TRUE(deleted.has_value());
  // SQLite does not count rows removed by foreign key actions, so the result is 1 although two
  // chunks, two queue rows and a sync row went as well.
  EXPECT_EQ(*deleted, 1);
  // What is left in these three tables belongs to 's2': chunk 'c3', queue row 'q3' and its sync
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_session_sync"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM discard_tombstones"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_meeting_cache"), 1);

  // Deleting a chunk row takes its queue row with it.
  ASSERT_TRUE(run("DELETE FROM local_audio_chunks WHERE id = 'c3'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue"), 0);
}

TEST_F(SchemaTest, UniqueConstraintsAndForeignKeysHold) {
  insert_session("s1");
  ASSERT_TRUE(insert_chunk("c1", "s1", 0));
  ASSERT_TRUE(insert_chunk("c2", "s1", 0, "system"));  // other channel: fine
  ASSERT_TRUE(insert_queue("q1", "s1", "c1"));

  // The statements run while the list is filled, in the order written, and the loop afterwards
  // just looks at the stored results. The text tells which kind of constraint refused the row,
  // since the error kind is the same for all of them.
  struct Case {
    std::string name;
    Result<std::int64_t> outcome;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"same session, channel and sequence", insert_chunk("c9", "s1", 0), "UNIQUE"});
  cases.push_back({"second queue row for a chunk", insert_queue("q9", "s1", "c1"), "UNIQUE"});
  // Sequence 5 is unused, so the missing session is the one thing wrong with this row.
  cases.push_back({"chunk of a missing session", insert_chunk("c8", "nope", 5), "FOREIGN KEY"});
  cases.push_back({"queue row of a missing chunk", insert_queue("q8", "s1", "nope"), "FOREIGN KEY"});
  cases.push_back({"tombstone key held by another meeting",
                   run("INSERT INTO discard_tombstones (meeting_id, idempotency_key)"
                       " VALUES ('m1', 'k'), ('m2', 'k')"),
                   "UNIQUE"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome.has_value());
    EXPECT_EQ(c.outcome.error().kind(), ErrorKind::kDatabase);
    EXPECT_NE(c.outcome.error().text().find(c.text), std::string::npos) << c.outcome.error().text();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue"), 1);
  // The insert of 'm1' and 'm2' was one statement: when 'm2' broke the constraint, 'm1' was undone
  // with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM discard_tombstones"), 0);
}

// ---- statement API ----

template <class T>
Status drop(const Result<T>& r) {
  // Throws the value away and keeps success or error, so that readers of different types all fit
  // the Status that a table entry returns.
  if (!r) return fail(r.error());
  return {};
}

TEST_F(SchemaTest, ParameterCountMismatchFailsBeforeAnythingRuns) {
  // Tries none, one too few and one too many for a statement with two placeholders.
  for (auto params : {std::vector<std::string>{}, std::vector<std::string>{"a"},
                      std::vector<std::string>{"a", "b", "c"}}) {
    SCOPED_TRACE(params.size());
    auto outcome = db_->with([&](Conn& c) -> Status {
      auto stmt = c.prepare("INSERT INTO app_settings (key, value) VALUES (?1, ?2)");
      if (!stmt) return fail(stmt.error());
      std::vector<SqlParam> bound(params.begin(), params.end());
      // The mismatch must surface here, before step() can run the insert with a missing value.
      if (auto b = stmt->bind(bound); !b) return b;
      auto stepped = stmt->step();
      if (!stepped) return fail(stepped.error());
      return {};
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::kDatabase);
    EXPECT_NE(outcome.error().text().find("takes 2 parameters"), std::string::npos)
        << outcome.error().text();
  }
  // The same check has to hold for execute, which binds and steps in a single call.
  auto through_execute = run("INSERT INTO app_settings (key, value) VALUES (?1, ?2)", {"only"});
  ASSERT_FALSE(through_execute.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 0);
}

TEST_F(SchemaTest, TextWithASecondStatementIsRefusedNotHalfRun) {
  auto outcome = run("INSERT INTO app_settings (key, value) VALUES ('a', 'b');"
                     " DELETE FROM app_settings");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::kDatabase);
  // A count of 1 would mean that the insert had run before the second statement was noticed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 0);
  EXPECT_TRUE(run("SELECT 1;  \n").has_value());  // a trailing separator is fine
}

TEST_F(SchemaTest, UnsignedValuesAboveTheSignedRangeAreRefusedNotWrapped) {
  // The largest 64-bit value, 18446744073709551615, has no place in SQLite's signed integers; a
  // plain cast would store it as -1.
  auto outcome = run("SELECT ?1", {std::numeric_limits<std::uint64_t>::max()});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().text().find("out of range"), std::string::npos);
  // INT64_MAX, 9223372036854775807, is the largest unsigned value that still fits, so it marks the
  // edge of the accepted range.
  EXPECT_EQ(count("SELECT ?1", {static_cast<std::uint64_t>(INT64_MAX)}), INT64_MAX);
  EXPECT_EQ(count("SELECT ?1", {std::numeric_limits<std::uint32_t>::max()}), 4294967295);
  // An empty optional is bound as NULL and not as an empty string, for which this query would give
  // 0.
  EXPECT_EQ(count("SELECT ?1 IS NULL", {std::optional<std::string>()}), 1);
  EXPECT_EQ(count("SELECT ?1", {true}), 1);
  // A Uuid is bound as lower-case text whatever case it was parsed from, so text comparisons in
  // SQL match.
  EXPECT_EQ(text_of(*db_, "SELECT ?1", {Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value()}),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

// Columns count from 0. Column 3 holds 4294967296, one more than a u32 can take; column 7 holds
// 2147483648, one more than an i32 can take; column 12 is the first that does not exist.
TEST_F(SchemaTest, ColumnReadersRefuseNullWrongTypesAndOutOfRangeValues) {
  // One row holding one cell of each kind.
  constexpr std::string_view kRow =
      "SELECT NULL, 'text', 42, 4294967296, -1, 2.5, x'0102', 2147483648, '', 'not-a-uuid',"
      " 'urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8', x''";
  enum Kind { kOk, kFails };
  struct Case {
    std::string name;
    std::function<Status(const Row&)> read;
    Kind expect;
  };
  // A failed read comes back as the error, while a wrong value is recorded by the EXPECT and still
  // counts as a successful read.
  auto check = [](auto result, auto expected) -> Status {
    if (!result) return fail(result.error());
    EXPECT_EQ(*result, expected);
    return {};
  };
  using Bytes = std::vector<std::uint8_t>;
  // The readers never convert between types: an integer is not read as text, nor a real as an
  // integer. A uuid column is more lenient about content, since text that does not parse gives the
  // default Uuid, while NULL or an integer is an error.
  std::vector<Case> cases = {
      {"text of NULL", [](const Row& r) { return drop(r.text(0)); }, kFails},
      {"text of integer", [](const Row& r) { return drop(r.text(2)); }, kFails},
      {"text of blob", [](const Row& r) { return drop(r.text(6)); }, kFails},
      {"text", [&](const Row& r) { return check(r.text(1), std::string("text")); }, kOk},
      {"empty text", [&](const Row& r) { return check(r.text(8), std::string()); }, kOk},
      {"optional text of NULL",
       [&](const Row& r) { return check(r.optional_text(0), std::optional<std::string>()); }, kOk},
      {"optional text of integer",
       [](const Row& r) { return drop(r.optional_text(2)); }, kFails},
      {"integer of NULL", [](const Row& r) { return drop(r.integer(0)); }, kFails},
      {"integer of text", [](const Row& r) { return drop(r.integer(1)); }, kFails},
      {"integer of real", [](const Row& r) { return drop(r.integer(5)); }, kFails},
      {"integer", [&](const Row& r) { return check(r.integer(2), std::int64_t{42}); }, kOk},
      {"optional integer of NULL",
       [&](const Row& r) { return check(r.optional_integer(0), std::optional<std::int64_t>()); }, kOk},
      {"u32 above range", [](const Row& r) { return drop(r.u32(3)); }, kFails},
      {"u32 negative", [](const Row& r) { return drop(r.u32(4)); }, kFails},
      {"u32", [&](const Row& r) { return check(r.u32(2), std::uint32_t{42}); }, kOk},
      {"flag outside i32", [](const Row& r) { return drop(r.flag(7)); }, kFails},
      {"flag of -1", [&](const Row& r) { return check(r.flag(4), true); }, kOk},
      {"flag of NULL", [](const Row& r) { return drop(r.flag(0)); }, kFails},
      {"uuid of NULL", [](const Row& r) { return drop(r.uuid(0)); }, kFails},
      {"uuid of integer", [](const Row& r) { return drop(r.uuid(2)); }, kFails},
      {"uuid that does not parse", [&](const Row& r) { return check(r.uuid(9), Uuid()); }, kOk},
      {"uuid in urn form",
       [&](const Row& r) {
         return check(r.uuid(10), Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value());
       },
       kOk},
      {"optional uuid of NULL",
       [&](const Row& r) { return check(r.optional_uuid(0), std::optional<Uuid>()); }, kOk},
      {"optional uuid that does not parse",
       [&](const Row& r) { return check(r.optional_uuid(9), std::optional<Uuid>(Uuid())); }, kOk},
      {"blob", [&](const Row& r) { return check(r.blob(6), Bytes{1, 2}); }, kOk},
      {"empty blob", [&](const Row& r) { return check(r.blob(11), Bytes{}); }, kOk},
      {"blob of text", [](const Row& r) { return drop(r.blob(1)); }, kFails},
      {"optional blob of NULL",
       [&](const Row& r) { return check(r.optional_blob(0), std::optional<Bytes>()); }, kOk},
      {"column past the end", [](const Row& r) { return drop(r.text(12)); }, kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = db_->with([&](Conn& conn) -> Status {
      // The reader has to return some value, so it gives a dummy 0. What matters is that its error
      // passes through query and with unchanged in kind.
      auto rows = conn.query(kRow, {}, [&](const Row& row) -> Result<int> {
        if (auto s = c.read(row); !s) return fail(s.error());
        return 0;
      });
      if (!rows) return fail(rows.error());
      return {};
    });
    if (c.expect == kOk) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), ErrorKind::kDatabase);
      EXPECT_NE(outcome.error().text().find("read column"), std::string::npos)
          << outcome.error().text();
    }
  }
}

// Two of the three reads go wrong: NULL as an integer in column 1 and 'x' as a u32 in column 2.
// The error must name column 1, the earlier one.
TEST_F(SchemaTest, RowReaderReportsTheFirstFailedRead) {
  auto outcome = db_->with([](Conn& c) {
    return c.query_one("SELECT 'a', NULL, 'x'", {}, [](const Row& row) -> Result<std::string> {
      // Its reads return plain values, so they can be written one after another without a check
      // each. The error is held until finish, which returns it in place of the value built from
      // the failed reads.
      RowReader r(row);
      std::string a = r.text(0);
      std::int64_t b = r.integer(1);
      std::uint32_t x = r.u32(2);
      return r.finish(a + std::to_string(b) + std::to_string(x));
    });
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().text().find("read column 1"), std::string::npos) << outcome.error().text();
}

TEST_F(SchemaTest, TransactionRollsBackWhenTheBodyFails) {
  auto outcome = db_->with([](Conn& c) {
    return c.transaction([](Conn& t) -> Status {
      // This insert succeeds inside the transaction, so the later count of 0 shows a rollback and
      // not a write that never happened.
      if (auto r = t.execute("INSERT INTO app_settings (key, value) VALUES ('a', '1')"); !r) {
        return fail(r.error());
      }
      return fail(AppError::database("step: something later failed"));
    });
  });
  ASSERT_FALSE(outcome.has_value());
  // The body's own error comes out word for word; the rollback neither replaces it nor adds to it.
  EXPECT_EQ(outcome.error().text(), "step: something later failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 0);
  // If the transaction were still open, the next one on this connection could not begin.
  EXPECT_TRUE(db_->with([](Conn& c) { return c.autocommit(); }));

  auto committed = db_->with([](Conn& c) {
    return c.transaction([](Conn& t) -> Status {
      auto r = t.execute("INSERT INTO app_settings (key, value) VALUES ('a', '1')");
      return r ? Status() : fail(r.error());
    });
  });
  EXPECT_TRUE(committed.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 1);
}

TEST_F(SchemaTest, ExecuteReportsChangedRows) {
  insert_session("s1");
  insert_session("s2");
  auto changed = run("UPDATE local_recording_sessions SET title = 't'");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 2);
  auto none = run("UPDATE local_recording_sessions SET title = 't' WHERE id = 'nope'");
  ASSERT_TRUE(none.has_value());
  // Matching no row is a success with 0 changes, so a caller that needs a row to exist has to look
  // at the number.
  EXPECT_EQ(*none, 0);
}

TEST(DbLockTest, CallsFromManyThreadsAreSerialised) {
  TempDir dir;
  auto db = open_or_die(dir.path());
  ASSERT_TRUE(db);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference, which holds because all threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = db->with([&](Conn& c) {
          return c.execute("INSERT INTO app_settings (key, value) VALUES (?1, 'v')",
                           {fmt::format("k{}-{}", t, i)});
        });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The keys run from "k0-0" to "k3-49" without a repeat, so 4 * 50 = 200 rows show that no insert
  // was lost.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM app_settings"), kThreads * kPerThread);
}

// A short wait: for the Db lock held by another thread of the program, and for the write lock
// held by another connection. Neither waits out the busy timeout, the callback does not run
// without the Db lock, and every later statement has the busy timeout again.
TEST(DbLockTest, APatientCallGivesUpSoonWhereAPlainOneWouldWait) {
  using namespace std::chrono_literals;
  TempDir dir;
  auto db = open_or_die(dir.path());
  ASSERT_TRUE(db);
  // The first limit is for the lock inside the Db, the second for SQLite's own lock on the file;
  // the two halves of this test use up one each.
  const Patience brief{.lock = 50ms, .busy = 50ms};
  const auto write = [](Conn& c) -> Status {
    auto done = c.execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')");
    if (!done) return fail(std::move(done.error()));
    return {};
  };

  // One promise reports that the holder is inside its call, the other lets it leave, so the order
  // does not depend on sleeping.
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    (void)db->with([&](Conn&) {
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  // Without this wait the patient call could get the lock first and succeed.
  holding.get_future().wait();
  bool ran = false;
  auto began = std::chrono::steady_clock::now();
  Status refused = db->with_patience(brief, [&](Conn& c) {
    ran = true;
    return write(c);
  });
  auto took = std::chrono::steady_clock::now() - began;
  // Release and join come before the assertions: an ASSERT that returned while the thread was
  // still joinable would end the whole program.
  release.set_value();
  holder.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kDatabase);
  EXPECT_TRUE(refused.error().text().starts_with("busy: ")) << refused.error().text();
  EXPECT_FALSE(ran);
  // The lower bound leaves 10 ms of slack under the 50 ms limit. The upper bound is far below the
  // busy timeout of 5000 ms, so a call that fell back to the normal wait would fail here.
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 1s);

  auto other = Db::open(dir.path() / "tovelin.sqlite");
  ASSERT_TRUE(other.has_value());
  // In WAL mode this takes the write lock and keeps other writers out, but readers can go on,
  // which the query further down depends on.
  exec(**other, "BEGIN EXCLUSIVE");
  began = std::chrono::steady_clock::now();
  refused = db->with_patience(brief, write);
  took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kDatabase);
  // Here the refusal comes from SQLite and says "locked"; the "busy: " prefix above belongs to a
  // call that never got the Db lock.
  EXPECT_NE(refused.error().text().find("locked"), std::string::npos) << refused.error().text();
  EXPECT_LT(took, 1s);
  // Reading goes on beside the other connection's write.
  auto read = db->with_patience(brief, [](Conn& c) {
    return c.query_one("SELECT COUNT(*) FROM app_settings", {}, [](const Row& row) { return row.integer(0); });
  });
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(**read, 0);
  // The short limit applied to the patient calls alone; a limit left behind would make the plain
  // write below give up after 50 ms.
  EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);

  // A plain call waits for the other connection, as long as the busy timeout lets it.
  std::thread committer([&] {
    // Commits from another thread, because this one is about to block inside with() until the
    // write lock is free.
    std::this_thread::sleep_for(300ms);
    exec(**other, "COMMIT");
  });
  began = std::chrono::steady_clock::now();
  Status waited = db->with(write);
  took = std::chrono::steady_clock::now() - began;
  committer.join();
  EXPECT_TRUE(waited.has_value()) << waited.error().text();
  // The thread starts its 300 ms sleep before the clock is read, so the measured wait can be a
  // little shorter; 200 ms allows for that.
  EXPECT_GE(took, 200ms);
  // One row in total: both refused writes left nothing behind, and the write that waited went in.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM app_settings"), 1);
}

TEST(DbLockTest, NestedUseOnOneThreadAbortsInsteadOfDeadlocking) {
  TempDir dir;
  auto db = open_or_die(dir.path());
  ASSERT_TRUE(db);
  // EXPECT_DEATH runs the statement in a child process and matches its error output, so the abort
  // does not end the test run. The inner call asks for a lock that its own thread holds, and
  // waiting for that would never end.
  EXPECT_DEATH(db->with([&](Conn&) { return db->with([](Conn&) { return 0; }); }),
               "already holds the Db lock");
}

}  // namespace
}  // namespace tovelin
