// A test with its own database: a fresh tavi.db (all migrations applied) in a temporary folder,
// with the rows a test arranges (support/rows.h), a statement of its own and a count of what it left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "db/db.h"
#include "support/rows.h"
#include "support/temp_dir.h"

namespace tavi::testing {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open((dir_ / "tavi.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = std::move(*opened);
  }

  // The rows the test arranges (support/rows.h).
  Rows rows() { return Rows(*db_); }

  // Runs one statement in its own write transaction; answers the last inserted row id.
  template <class... A>
  int64_t exec(std::string_view sql, A&&... args) {
    return rows().Exec(sql, std::forward<A>(args)...);
  }

  // The one integer a query answers; -1 when it fails or answers no row.
  int64_t count(std::string_view sql) {
    auto n = db_->Read([&](db::Conn& c) { return c.QueryInt(sql); });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }

  TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

}  // namespace tavi::testing
