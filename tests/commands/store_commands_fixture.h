// Commands driven through the real dispatcher and command table, over an AppState whose store is
// a migrated SQLite file in a fresh folder and whose key is a fresh random key.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "support/sql_probe.h"
#include "support/temp_dir.h"

namespace tovelin::testing {

inline AudioKey random_audio_key() {
  std::array<std::uint8_t, kAudioKeySize> bytes{};
  secure_random_bytes(bytes);
  return AudioKey(bytes);
}

class StoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = *opened;
    state_ = std::make_shared<AppState>(dir_.path(), db_, nullptr, random_audio_key());
    dispatcher_.manage_state(state_);
  }

  // The reply of one command; a known command always replies once.
  commands::Reply call(std::string_view name, Json args = Json::object()) {
    std::promise<commands::Reply> promise;
    auto future = promise.get_future();
    const bool known = dispatcher_.invoke_handler(
        name, commands::Payload{std::move(args), false}, commands::Caller{"main"},
        [&](commands::Reply r) { promise.set_value(std::move(r)); });
    EXPECT_TRUE(known) << name;
    dispatcher_.drain();
    return future.get();
  }
  // The success value; a failure fails the test.
  Json ok(std::string_view name, Json args = Json::object()) {
    commands::Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << " -> " << r.value.dump();
    return r.value;
  }
  // The error code of a failing call ("" when it succeeded).
  std::string code(std::string_view name, Json args = Json::object()) {
    commands::Reply r = call(name, args);
    if (r.ok) return "";
    if (r.value.is_object()) return r.value["code"].get<std::string>();
    return "string: " + r.value.get<std::string>();
  }

  void exec(std::string_view sql, Params params = {}) { testing::exec_sql(*db_, sql, params); }
  std::int64_t integer(std::string_view sql, Params params = {}) {
    return testing::query_integer(*db_, sql, params);
  }
  std::optional<std::string> text(std::string_view sql, Params params = {}) {
    return testing::query_text(*db_, sql, params);
  }

  TempDir dir_;
  std::shared_ptr<Db> db_;
  std::shared_ptr<AppState> state_;
  commands::Dispatcher dispatcher_{commands::DispatcherOptions{1, 2}};
};

}  // namespace tovelin::testing
