/*
 * Checks two ways a file gets its final name: writing bytes through a sibling temporary file, and
 * renaming a file that is already finished. The tests that touch the disk each work in their own
 * TempDir and look at the outcome through std::filesystem. On success the content is in place and
 * the temporary name is gone. On failure the result holds a storage error, and for writes its text
 * begins with the step that failed.
 */
#include "core/durable_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace tovelin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DurableFile, TemporarySiblingPutsTmpAfterTheExtension) {
  EXPECT_EQ(temp_sibling_path("/d/audio.key"), fs::path("/d/audio.key.tmp"));
  EXPECT_EQ(temp_sibling_path("/d/r/000003.opus"), fs::path("/d/r/000003.opus.tmp"));
  EXPECT_EQ(temp_sibling_path("plain"), fs::path("plain.tmp"));
}

TEST(DurableFile, WriteCreatesOrReplacesTheFileOwnerOnlyWithNoTemporaryLeft) {
  TempDir dir;
  const fs::path file = dir.path() / "a.bin";
  // All three contents go to the same path, so the first pass creates the file and the later ones
  // replace it. The empty content must leave an empty file, not the three bytes from before.
  for (const Bytes& content : {Bytes{1, 2, 3}, Bytes{}, Bytes(70000, 9)}) {
    ASSERT_TRUE(write_file_durably(file, content));
    EXPECT_EQ(read_file(file), content);
    EXPECT_FALSE(fs::exists(temp_sibling_path(file)));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(DurableFile, FailuresAreStorageFailuresNamingTheStep) {
  TempDir dir;
  // The parent folder is not created on demand, so opening the temporary already fails, and the
  // text names a.bin.tmp without its folder.
  auto missing_folder = write_file_durably(dir.path() / "absent" / "a.bin", Bytes{1});
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind(), ErrorKind::kStorage);
  EXPECT_EQ(missing_folder.error().text(), "create a.bin.tmp: No such file or directory");

  // The rename cannot replace a non-empty folder: the temporary file is removed, the folder kept.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");
  auto rename_failed = write_file_durably(blocked, Bytes{1});
  ASSERT_FALSE(rename_failed);
  EXPECT_EQ(rename_failed.error().kind(), ErrorKind::kStorage);
  EXPECT_TRUE(rename_failed.error().text().starts_with("rename blocked.tmp: "))
      << rename_failed.error().text();
  EXPECT_FALSE(fs::exists(temp_sibling_path(blocked)));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST(DurableFile, RenameMovesAFinishedFileIntoPlace) {
  TempDir dir;
  const fs::path from = dir.path() / "x.opus.tmp";
  const fs::path to = dir.path() / "x.opus";
  { std::ofstream(from, std::ios::binary) << "abc"; }
  ASSERT_TRUE(rename_durably(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(to), (Bytes{'a', 'b', 'c'}));
  // The first rename used up the source, so repeating it has nothing to move.
  auto again = rename_durably(from, to);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kStorage);
}

}  // namespace
}  // namespace tovelin
