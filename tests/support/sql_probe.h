// SQL a test needs that no store function offers: fixtures, corrupt rows, reading a cell back.
// Each call takes the store's lock for its one statement and fails the running test when the
// statement fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"

namespace tovelin::testing {

inline void exec_sql(Db& db, std::string_view sql, Params params = {}) {
  auto r = db.with([&](Conn& c) { return c.execute(sql, params); });
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

// The integer in the first column of the first row; -999 when there is no row.
inline std::int64_t query_integer(Db& db, std::string_view sql, Params params = {}) {
  auto v = db.with([&](Conn& c) {
    return c.query_one(sql, params, [](const Row& row) { return row.integer(0); });
  });
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v && *v ? **v : -999;
}

// The text (or NULL) in the first column of the first row; "<no row>" when there is none.
inline std::optional<std::string> query_text(Db& db, std::string_view sql, Params params = {}) {
  auto v = db.with([&](Conn& c) {
    return c.query_one(sql, params, [](const Row& row) { return row.optional_text(0); });
  });
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v && *v ? **v : std::optional<std::string>("<no row>");
}

}  // namespace tovelin::testing
