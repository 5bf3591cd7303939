// A migrated store in a fresh folder, with small helpers to look at it directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/db.h"
#include "support/sql_probe.h"
#include "support/temp_dir.h"

namespace tovelin::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = *opened;
  }

  // Runs SQL the test needs that no store function offers (fixtures, corrupt rows).
  void exec(std::string_view sql, Params params = {}) { testing::exec_sql(*db_, sql, params); }
  std::int64_t integer(std::string_view sql, Params params = {}) {
    return testing::query_integer(*db_, sql, params);
  }
  std::optional<std::string> text(std::string_view sql, Params params = {}) {
    return testing::query_text(*db_, sql, params);
  }
  // Maps the single row of a literal SELECT with a store row mapper.
  template <class Map>
  auto map_one(std::string_view select, Map&& map) {
    return db_->with([&](Conn& c) { return c.query(select, {}, map); });
  }

  TempDir dir_;
  std::shared_ptr<Db> db_;
};

}  // namespace tovelin::testing
