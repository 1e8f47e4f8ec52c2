/*
 * Checks the audit log against a real database file in a temporary directory. Log writes rows
 * inside a write transaction. List reads them back in pages of 100, newest first, with filters
 * that combine. Choices gives the sorted distinct actors and actions. Details are stored with
 * sorted keys, a Log outside a transaction aborts the test build, and a failed audit write rolls
 * back the caller's change. ParseListQuery and WriteListResponse are checked without a database.
 */
#include "audit/audit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/temp_dir.h"

namespace tavi::audit {
namespace {

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test opens a fresh database file inside dir_, which exists before SetUp runs.
    auto opened = db::DB::Open((dir_ / "tavi.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = std::move(*opened);
  }

  // Writes one row in its own transaction, as a staff action would.
  void log(std::string actor, std::string action, std::string target, int64_t at,
           const Details& detail = {}) {
    auto s = db_->Write([&](db::Conn& c) { return Log(c, actor, action, target, detail, at); });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  Page list(const ListQuery& q) {
    auto p = List(*db_, q);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    // An empty Page is returned after recording the failure, so later asserts fail without
    // crashing.
    return p.value_or(Page{});
  }

  int64_t count(std::string_view sql) {
    auto n = db_->Read([&](db::Conn& c) { return c.QueryInt(sql); });
    EXPECT_TRUE(n.has_value());
    // Gives -1 when the read fails or returns no value.
    return n && *n ? **n : -1;
  }

  // dir_ is declared before db_, so db_ is destroyed first and the database closes before the
  // directory goes.
  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(AuditTest, ListsNewestFirstPageByPage) {
  // 105 rows; each pair of rows shares one time, so the id decides within a pair.
  for (int i = 0; i < 105; ++i) log("admin", "siswa.ubah", "S" + std::to_string(i), 1000 + i / 2);

  Page first = list({});
  EXPECT_EQ(first.total, 105);
  ASSERT_EQ(first.entries.size(), 100u);
  // S104 is i = 104 with time 1000 + 104/2 = 1052. It is the only row at that time because the
  // count of rows is odd.
  EXPECT_EQ(first.entries[0].target, "S104");
  EXPECT_EQ(first.entries[0].createdAt, 1052);
  EXPECT_EQ(first.entries[1].target, "S103");  // same time as S102: the larger id first
  EXPECT_EQ(first.entries[2].target, "S102");
  for (size_t i = 1; i < first.entries.size(); ++i) {
    const auto &a = first.entries[i - 1], &b = first.entries[i];
    EXPECT_TRUE(a.createdAt > b.createdAt || (a.createdAt == b.createdAt && a.id > b.id));
  }
  // A row logged with no details stores "{}".
  EXPECT_EQ(first.entries[0].detail, "{}");

  Page second = list({.offset = 100});
  EXPECT_EQ(second.total, 105);
  ASSERT_EQ(second.entries.size(), 5u);
  EXPECT_EQ(second.entries.back().target, "S0");

  // An offset past the end gives no entries, but total still counts every matching row.
  Page beyond = list({.offset = 500});
  EXPECT_EQ(beyond.total, 105);
  EXPECT_TRUE(beyond.entries.empty());

  // A negative offset acts as 0.
  Page negative = list({.offset = -7});
  ASSERT_EQ(negative.entries.size(), 100u);
  EXPECT_EQ(negative.entries[0].target, "S104");
}

TEST_F(AuditTest, FiltersCombineAndChoicesIgnoreThem) {
  log("budi", "ruang.buka", "Ruang 1", 100);
  log("budi", "ruang.tutup", "Ruang 1", 200);
  log("sistem", "ruang.tutup", "Ruang 2", 300);
  log("ani", "siswa.reset", "P001", 400);
  log("ani", "siswa.reset", "P002", 500);

  struct Case {
    const char* name;
    ListQuery q;
    std::vector<std::string> targets;  // expected, newest first
  } cases[] = {
      {"actor", {.actor = "budi"}, {"Ruang 1", "Ruang 1"}},
      {"action", {.action = "ruang.tutup"}, {"Ruang 2", "Ruang 1"}},
      {"target", {.target = "P001"}, {"P001"}},
      {"from is inclusive", {.from = 300}, {"P002", "P001", "Ruang 2"}},
      {"to is exclusive", {.to = 300}, {"Ruang 1", "Ruang 1"}},
      {"window", {.from = 200, .to = 500}, {"P001", "Ruang 2", "Ruang 1"}},
      {"all together", {.actor = "ani", .action = "siswa.reset", .target = "P002", .from = 500, .to = 501}, {"P002"}},
      {"non-positive times add nothing", {.from = -5, .to = 0}, {"P002", "P001", "Ruang 2", "Ruang 1", "Ruang 1"}},
      {"no match", {.actor = "Budi"}, {}},
      {"quote in a value is only a value", {.actor = "x' OR '1'='1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = list(c.q);
    std::vector<std::string> got;
    for (const auto& e : p.entries) got.push_back(e.target);
    EXPECT_EQ(got, c.targets);
    // Filters narrow total as well as entries. "Budi" matching nothing shows that actor matching
    // is case-sensitive.
    EXPECT_EQ(p.total, static_cast<int64_t>(c.targets.size()));
  }

  // Choices takes only the database, so filters never narrow its lists. Each list is distinct and
  // sorted.
  auto ch = Choices(*db_);
  ASSERT_TRUE(ch.has_value()) << ch.error().text();
  EXPECT_EQ(ch->actors, (std::vector<std::string>{"ani", "budi", "sistem"}));
  EXPECT_EQ(ch->actions, (std::vector<std::string>{"ruang.buka", "ruang.tutup", "siswa.reset"}));
}

TEST_F(AuditTest, DetailsAreStoredWithSortedKeysAndShortNumbers) {
  Details d{{"nama", "Budi <Ketua>"},
            {"menit", 15},
            {"batas_baru", 1.5},
            {"skor", 66.67},
            {"bulat", 3.0},
            {"massal", true},
            {"paket", nullptr},
            {"siswa", {"P2", "P1"}},
            {"asal", boost::json::object{{"z", 1}, {"a", 2}}}};
  log("admin", "ujian.ubah", "Matematika", 10, d);
  Page p = list({});
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].detail,
            R"({"asal":{"a":2,"z":1},"batas_baru":1.5,"bulat":3,"massal":true,"menit":15,)"
            R"("nama":"Budi \u003cKetua\u003e","paket":null,"siswa":["P2","P1"],"skor":66.67})");
}

// The row must commit or roll back with the change it records: written outside any transaction it
// would stay after a failed change. The test build stops on the spot.
TEST_F(AuditTest, ARowOutsideATransactionStopsTheTestBuild) {
  // The threadsafe style runs the death test in a fresh child process of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // WithWriteConn hands over a connection with no transaction open, so Log's invariant check
  // aborts with this message.
  EXPECT_DEATH((void)db_->WithWriteConn([&](db::Conn& c) { return Log(c, "admin", "x", "y", {}, 1); }),
               "invariant dilanggar: audit log di luar transaksi");
}

TEST_F(AuditTest, FailedAuditWriteRollsBackTheCallersChange) {
  struct Case {
    const char* name;
    Details detail;
    bool rejectInsert;  // a trigger on this connection refuses the audit row itself
  } cases[] = {
      {"detail cannot be serialised", {{"nilai", std::numeric_limits<double>::quiet_NaN()}}, false},
      {"insert refused by the database", {{"ok", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In both cases the settings row is inserted and then Log fails. The Write returns the error
    // and rolls back both rows.
    auto s = db_->Write([&](db::Conn& conn) -> Status {
      if (c.rejectInsert) {
        auto t = conn.Exec(
            "CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON audit_log "
            "BEGIN SELECT RAISE(ABORT, 'audit ditolak'); END");
        if (!t) return t;
      }
      if (auto r = conn.Run("INSERT INTO app_settings (key, value) VALUES ('mode', 'lan')"); !r) {
        return r;
      }
      return Log(conn, "admin", "sistem.pengaturan", "pengaturan", c.detail, 10);
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'mode'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  }
  // The rolled back temporary trigger is gone: the next audit write succeeds.
  log("admin", "sistem.pengaturan", "pengaturan", 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

TEST(AuditQuery, FirstValueCountsAndBadNumbersAddNothing) {
  // Only the first value of a repeated key counts, and a key with no values gives "". An
  // unparsable "besok" and a negative offset give 0, and the unknown key "lain" is ignored.
  ListQuery q = ParseListQuery({{"actor", {"budi", "ani"}},
                                {"action", {}},
                                {"target", {"P001"}},
                                {"from", {"1700000000000"}},
                                {"to", {"besok"}},
                                {"offset", {"-20"}},
                                {"lain", {"x"}}});
  EXPECT_EQ(q.actor, "budi");
  EXPECT_EQ(q.action, "");
  EXPECT_EQ(q.target, "P001");
  EXPECT_EQ(q.from, 1700000000000);
  EXPECT_EQ(q.to, 0);
  EXPECT_EQ(q.offset, 0);

  EXPECT_EQ(ParseListQuery({{"offset", {"200"}}, {"to", {"0"}}}).offset, 200);
  // A number too large for int64 gives 0 instead of failing.
  EXPECT_EQ(ParseListQuery({{"from", {"99999999999999999999"}}}).from, 0);
}

TEST(AuditJson, ListResponseShape) {
  Page page{{Entry{7, "budi", "ruang.buka", "Ruang \"A\"", R"({"menit":5})", 1234}}, 1};
  JsonWriter w;
  WriteListResponse(w, page, ChoiceLists{{"budi"}, {}});
  // The detail is embedded as an escaped JSON string, not as an object, and page_size is written
  // as 100.
  EXPECT_EQ(w.str(),
            R"({"entries":[{"id":7,"actor":"budi","action":"ruang.buka","target":"Ruang \"A\"",)"
            R"("detail":"{\"menit\":5}","created_at":1234}],"total":1,"page_size":100,)"
            R"("actors":["budi"],"actions":[]})");

  JsonWriter empty;
  WriteListResponse(empty, Page{}, ChoiceLists{});
  // An empty page still writes every key, with empty arrays and zero total.
  EXPECT_EQ(empty.str(), R"({"entries":[],"total":0,"page_size":100,"actors":[],"actions":[]})");
}

}  // namespace
}  // namespace tavi::audit
