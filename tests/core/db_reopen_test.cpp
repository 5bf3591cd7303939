/*
 * Checks that a Db can swap the SQLite file under it while its holders keep the same shared
 * pointer. The tests call reopen_in_place with two callbacks: the first works on the files while
 * the connection is closed, the second runs the migrations on the newly opened one. They then use
 * with() to see whether the object serves the new file, reports a failed step, or answers with an
 * error until a later reopen succeeds.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/db.h"
#include "support/temp_dir.h"

namespace tovelin {
namespace {

namespace fs = std::filesystem;

std::int64_t settings_count(Db& db) {
  auto v = db.with([](Conn& c) {
    return c.query_one("SELECT COUNT(*) FROM app_settings", {},
                       [](const Row& row) { return row.integer(0); });
  });
  // The outer check is for a failed call, the inner one for a missing row; -1 cannot be a count,
  // so neither passes for an empty table.
  return v && *v ? **v : -1;
}

Status remove_files(const fs::path& dir) {
  for (const auto& file : database_files(dir)) fs::remove(file);
  return {};
}

TEST(DbReopen, SameObjectGetsAFreshFileWhileOtherHoldersKeepTheirHandle) {
  testing::TempDir dir;
  auto db = open_database(dir.path());
  ASSERT_TRUE(db.has_value());
  std::shared_ptr<Db> second = *db;  // another holder, like the recorder
  ASSERT_TRUE((*db)->with([](Conn& c) {
    return c.execute("INSERT INTO app_settings (key, value) VALUES ('a', 'b')");
  }));
  ASSERT_TRUE(fs::exists(database_files(dir.path())[1]));  // WAL in use

  bool files_gone_while_closed = false;
  Status reopened = (*db)->reopen_in_place(
      [&] {
        (void)remove_files(dir.path());
        // Sampled inside the callback, because by the time reopen_in_place returns a new file
        // stands at the same path.
        files_gone_while_closed = !fs::exists(database_files(dir.path())[0]);
        return Status{};
      },
      [](Conn& c) { return run_migrations(c); });
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_TRUE(files_gone_while_closed);
  // Row 'a' went into the removed file, so 0 through the other pointer means that it reads the new
  // one.
  EXPECT_EQ(settings_count(*second), 0);

  ASSERT_TRUE(second->with([](Conn& c) {
    return c.execute("INSERT INTO app_settings (key, value) VALUES ('c', 'd')");
  }));
  auto fresh = open_database(dir.path());  // what the file on disk holds
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(settings_count(**fresh), 1);
}

TEST(DbReopen, FailuresAreReportedAndAClosedStoreAnswersDatabaseFailure) {
  testing::TempDir dir;
  auto db = open_database(dir.path());
  ASSERT_TRUE(db.has_value());

  // A failed removal is reported, and the store is still opened again.
  Status outcome = (*db)->reopen_in_place([] { return Status(fail(AppError::storage("busy"))); },
                                          [](Conn& c) { return run_migrations(c); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), AppError::storage("busy"));
  EXPECT_EQ(settings_count(**db), 0);

  // A file that cannot be opened leaves the Db without a connection.
  const fs::path file = database_files(dir.path())[0];
  outcome = (*db)->reopen_in_place(
      [&] {
        (void)remove_files(dir.path());
        // A directory at the database path makes SQLite's open fail even though the callback
        // itself succeeds.
        fs::create_directory(file);
        return Status{};
      },
      [](Conn& c) { return run_migrations(c); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::kDatabase);
  auto later = (*db)->with([](Conn& c) { return c.execute("SELECT 1"); });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::kDatabase);
  EXPECT_NE(later.error().text().find("database closed"), std::string::npos);
  auto in_transaction = (*db)->with([](Conn& c) { return c.transaction([](Conn&) { return Status{}; }); });
  EXPECT_FALSE(in_transaction);

  // A later reopen that can open the file brings it back.
  outcome = (*db)->reopen_in_place(
      [&] {
        fs::remove(file);
        return Status{};
      },
      [](Conn& c) { return run_migrations(c); });
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(settings_count(**db), 0);
}

}  // namespace
}  // namespace tovelin
