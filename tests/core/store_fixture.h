// A migrated store in a fresh folder, with small helpers to look at it directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/db.h"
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
  void exec(std::string_view sql, Params params = {}) {
    auto r = db_->with([&](Conn& c) { return c.execute(sql, params); });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  std::int64_t integer(std::string_view sql, Params params = {}) {
    auto v = db_->with([&](Conn& c) {
      return c.query_one(sql, params, [](const Row& row) { return row.integer(0); });
    });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
    return v && *v ? **v : -999;
  }
  std::optional<std::string> text(std::string_view sql, Params params = {}) {
    auto v = db_->with([&](Conn& c) {
      return c.query_one(sql, params, [](const Row& row) { return row.optional_text(0); });
    });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
    return v && *v ? **v : std::optional<std::string>("<no row>");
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
