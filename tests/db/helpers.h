// Small helpers shared by the storage tests: a fresh database in a temporary folder and one-line
// statements that fail the test on error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "support/temp_dir.h"

namespace tavi::db::testing {

// Runs statements in one write transaction; returns the error text, "" on success.
inline std::string execWrite(DB& db, std::string_view sql) {
  auto s = db.Write([&](Conn& c) { return c.Exec(sql); });
  return s ? "" : s.error().text();
}

// The first column of the first row, read through the read pool (-1 when NULL or no row).
inline int64_t queryInt(DB& db, std::string_view sql) {
  auto r = db.Read([&](Conn& c) { return c.QueryInt(sql); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text()) << " in " << sql;
  return r && *r ? **r : -1;
}

// Every row's first column as text, joined by ",".
inline std::string queryList(DB& db, std::string_view sql) {
  auto r = db.Read([&](Conn& c) -> Result<std::string> {
    auto st = c.Prepare(sql);
    if (!st) return Fail(st.error());
    std::string out;
    auto s = st->Each([&](const Stmt& row) {
      if (!out.empty()) out += ",";
      out += row.Text(0);
    });
    if (!s) return Fail(s.error());
    return out;
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text()) << " in " << sql;
  return r.value_or("");
}

inline std::unique_ptr<DB> openOrDie(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  return db ? std::move(*db) : nullptr;
}

}  // namespace tavi::db::testing
