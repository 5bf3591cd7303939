// A real application state over a real store in a fresh data directory, the real command table
// behind a dispatcher, a recording shell, and helpers that make sessions with sealed chunk files.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio/chunk_writer.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "commands/recovery_commands.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/session_store.h"
#include "support/capture_log.h"
#include "support/fake_data_protector.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace tovelin::testing {

namespace fs = std::filesystem;

// Base for tests that need stored data. Commands run through call(), while add_session() and
// add_chunk() prepare data directly in the store, and count(), text() and exec() look at or alter
// the database behind the commands' backs.
class LocalDataTest : public ::testing::Test {
 protected:
  // The key and the database both live in the test's own folder, so no test sees another's data. A
  // failed ASSERT here makes gtest skip the test body, which may therefore use state_ unchecked.
  void SetUp() override {
    protector_ = std::make_shared<FakeDataProtector>();
    auto key = load_or_create_audio_key(dir_.path(), *protector_);
    ASSERT_TRUE(key.has_value());
    auto db = open_database(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    state_ = std::make_shared<AppState>(dir_.path(), *db, nullptr, *key);
    // The same protector that the key was made with, so commands that need one work with a
    // matching pair.
    state_->key_protector = protector_;
    dispatcher_.manage_state(state_);
    dispatcher_.set_shell(&shell_);
  }

  // code() is empty for a successful reply, so comparing it with an expected error code also fails
  // when the command succeeds by mistake.
  struct Outcome {
    bool ok = false;
    Json value;
    std::string code() const { return ok ? "" : value.value("code", std::string("<string>")); }
  };

  // Returns only once the reply is there, so tests can look at files and rows right after it. The
  // name must be in the table, as an unknown one gets no reply.
  Outcome call(std::string_view name, Json args = Json::object()) {
    std::promise<commands::Reply> promise;
    auto future = promise.get_future();
    bool known = dispatcher_.invoke_handler(name, commands::Payload{std::move(args), false},
                                            commands::Caller{"main"},
                                            [&](commands::Reply r) { promise.set_value(std::move(r)); });
    EXPECT_TRUE(known) << name;
    dispatcher_.drain();
    auto reply = future.get();
    return Outcome{reply.ok, reply.value};
  }

  // Adds the row only; the session's folders come with its first add_chunk().
  Uuid add_session(std::string started_wall_time, std::optional<Uuid> meeting = std::nullopt) {
    const Uuid id = Uuid::new_v4();
    EXPECT_TRUE(insert_session(db(), NewSession{.id = id,
                                                .server_meeting_id = meeting,
                                                .title = "t",
                                                .source = "manual",
                                                .entity_id = std::nullopt,
                                                .started_monotonic_ns = 0,
                                                .started_wall_time = std::move(started_wall_time)}));
    return id;
  }

  // A chunk file sealed with the current key, stored with its row and queue row.
  ChunkRow add_chunk(const Uuid& session, std::string_view channel, std::uint32_t sequence,
                     std::uint32_t duration_ms = 8000) {
    // Length and content both depend on the sequence, so chunks differ in size and hash: sequence
    // 3 gives 103 bytes starting 3, 10, 17.
    std::vector<std::uint8_t> plain(100 + sequence);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + sequence);
    auto sealed = encrypt_blob(state_->audio_key(), plain);
    EXPECT_TRUE(sealed.has_value());
    // Has to come before the write, because an ofstream does not create missing folders.
    EXPECT_TRUE(create_channel_dirs(dir_.path(), session));
    char name[16];
    // Pads to six digits, so sequence 12 becomes "000012.opus" and names sort in sequence order.
    std::snprintf(name, sizeof name, "%06u.opus", sequence);
    const fs::path path = session_dir(dir_.path(), session) / channel / name;
    write_bytes(path, *sealed);
    // Size and hash are those of the plain bytes, not of the sealed file. The sample count is
    // fixed and fits the default 8000 ms at 16 per ms; another duration leaves it unchanged.
    NewChunk chunk{.id = Uuid::new_v4(),
                   .session_id = session,
                   .start_monotonic_ns = 0,
                   .sample_count = 128000,
                   .size_bytes = static_cast<std::int64_t>(plain.size()),
                   .path = path.string(),
                   .sha256 = audio::sha256_hex(plain),
                   .sequence = sequence,
                   .duration_ms = duration_ms,
                   .channel = std::string(channel)};
    EXPECT_TRUE(insert_chunk_and_enqueue(db(), chunk));
    // Reads the row back so that the caller gets it as the store returns it, picked by id among
    // the session's chunks.
    auto rows = list_session_chunks(db(), session);
    for (auto& row : *rows) {
      if (row.id == chunk.id) return row;
    }
    ADD_FAILURE() << "chunk row not stored";
    return {};
  }

  static void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Reads the first column of one row. A failed query or no row gives -1, which a real COUNT
  // cannot return, so it never passes for zero.
  std::int64_t count(std::string_view sql, Params params = {}) {
    auto v = db().with([&](Conn& c) {
      return c.query_one(sql, params, [](const Row& row) { return row.integer(0); });
    });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
    return v && *v ? **v : -1;
  }
  // "<no row>" keeps a missing row apart from an empty text.
  std::string text(std::string_view sql, Params params = {}) {
    auto v = db().with([&](Conn& c) {
      return c.query_one(sql, params, [](const Row& row) { return row.text(0); });
    });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
    return v && *v ? **v : "<no row>";
  }
  // An ASSERT ends only this function, so the calling test carries on after the failure is
  // recorded.
  void exec(std::string_view sql) {
    auto r = db().with([&](Conn& c) { return c.execute(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  Db& db() { return *state_->db; }

  // Members are destroyed in reverse order: the dispatcher goes before the shell it points to, and
  // the folder goes last, after the state that has its database open there.
  TempDir dir_;
  std::shared_ptr<FakeDataProtector> protector_;
  std::shared_ptr<AppState> state_;
  RecordingShell shell_;
  commands::Dispatcher dispatcher_;
};

}  // namespace tovelin::testing
