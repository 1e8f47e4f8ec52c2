// The schema the 38 migration scripts produce on a fresh database, column for column.
#include <gtest/gtest.h>

#include <map>

#include "helpers.h"

namespace tavi::db {
namespace {

using testing::openOrDie;
using testing::queryList;

// One line per column: "name TYPE [NN] [=default] [PKn] [->table.column [CASCADE]]", followed by
// the table's UNIQUE constraints as "UNIQUE(a,b)".
const std::map<std::string, std::vector<std::string>> kSchema = {
    {"app_settings", {"key TEXT PK1", "value TEXT NN"}},
    {"rooms",
     {"id INTEGER PK1", "name TEXT NN", "token TEXT", "token_rotated_at INTEGER", "opened_at INTEGER",
      "token_interval_minutes INTEGER NN =15", "UNIQUE(name)"}},
    {"students",
     {"id INTEGER PK1", "participant_no TEXT NN", "name TEXT NN", "class_name TEXT NN", "room_id INTEGER ->rooms.id",
      "password_hash TEXT NN", "active INTEGER NN =1", "created_at INTEGER NN", "session_version INTEGER NN =1",
      "initial_password TEXT NN =''", "is_simulation INTEGER NN =0", "UNIQUE(participant_no)"}},
    {"staff",
     {"id INTEGER PK1", "username TEXT NN", "name TEXT NN", "roles TEXT NN", "password_hash TEXT NN",
      "active INTEGER NN =1", "created_at INTEGER NN", "UNIQUE(username)"}},
    {"media",
     {"id INTEGER PK1", "hash TEXT NN", "mime TEXT NN", "size INTEGER NN", "width INTEGER NN", "height INTEGER NN",
      "created_at INTEGER NN", "UNIQUE(hash)"}},
    {"questions",
     {"id INTEGER PK1", "type TEXT NN", "body TEXT NN", "media_id INTEGER ->media.id", "answer_key TEXT",
      "created_at INTEGER NN", "subject TEXT NN =''", "class_name TEXT NN =''", "created_by TEXT NN =''",
      "updated_at INTEGER NN =0", "ignore_case INTEGER NN =1", "ignore_spaces INTEGER NN =1", "rubric TEXT NN =''",
      "max_score REAL NN =1", "category TEXT NN =''", "text_format TEXT NN ='plain'"}},
    {"options",
     {"id INTEGER PK1", "question_id INTEGER NN ->questions.id CASCADE", "position INTEGER NN", "body TEXT NN",
      "is_correct INTEGER NN =0", "UNIQUE(question_id,position)"}},
    {"exams",
     {"id INTEGER PK1", "title TEXT NN", "subject TEXT NN", "duration_minutes INTEGER NN", "created_at INTEGER NN",
      "package_id INTEGER ->packages.id", "shuffle_questions INTEGER NN =0", "shuffle_options INTEGER NN =0",
      "created_by TEXT NN =''", "group_id INTEGER ->exam_groups.id", "instant INTEGER NN =0", "token TEXT NN =''",
      "grades_locked_at INTEGER", "is_simulation INTEGER NN =0", "makeup_of INTEGER ->exams.id",
      "lock_after_seconds INTEGER NN =5", "day_order INTEGER NN =0"}},
    {"exam_questions",
     {"exam_id INTEGER NN PK1 ->exams.id CASCADE", "question_id INTEGER NN PK2 ->questions.id",
      "position INTEGER NN", "points REAL NN =1", "UNIQUE(exam_id,position)"}},
    {"exam_sessions",
     {"id INTEGER PK1", "exam_id INTEGER NN ->exams.id CASCADE", "name TEXT NN", "starts_at INTEGER NN",
      "ends_at INTEGER NN", "status TEXT NN ='scheduled'", "closed_by_lock INTEGER NN =0"}},
    {"session_rooms",
     {"session_id INTEGER NN PK1 ->exam_sessions.id CASCADE", "room_id INTEGER NN PK2 ->rooms.id",
      "proctor TEXT NN =''"}},
    {"exam_classes", {"exam_id INTEGER NN PK1 ->exams.id CASCADE", "class_name TEXT NN PK2"}},
    {"exam_students", {"exam_id INTEGER NN PK1 ->exams.id CASCADE", "student_id INTEGER NN PK2 ->students.id"}},
    {"exam_excluded", {"exam_id INTEGER NN PK1 ->exams.id CASCADE", "student_id INTEGER NN PK2 ->students.id"}},
    {"exam_groups",
     {"id INTEGER PK1", "name TEXT NN", "archived INTEGER NN =0", "created_by TEXT NN =''", "created_at INTEGER NN",
      "UNIQUE(name)"}},
    {"attempts",
     {"id INTEGER PK1", "exam_id INTEGER NN ->exams.id", "session_id INTEGER NN ->exam_sessions.id",
      "student_id INTEGER NN ->students.id", "status TEXT NN ='in_progress'", "seed INTEGER NN",
      "last_server_seq INTEGER NN =0", "started_at INTEGER NN", "ends_at INTEGER NN", "finished_at INTEGER",
      "receipt_code TEXT", "receipt_answered INTEGER", "receipt_server_seq INTEGER", "locked_at INTEGER",
      "room_id INTEGER ->rooms.id", "UNIQUE(exam_id,student_id)"}},
    {"answers",
     {"attempt_id INTEGER NN PK1 ->attempts.id CASCADE", "question_id INTEGER NN PK2 ->questions.id",
      "value TEXT NN", "flagged INTEGER NN =0", "client_seq INTEGER NN", "server_seq INTEGER NN",
      "updated_at INTEGER NN"}},
    {"answer_log",
     {"id INTEGER PK1", "attempt_id INTEGER NN ->attempts.id", "question_id INTEGER NN", "value TEXT NN",
      "flagged INTEGER NN =0", "client_seq INTEGER NN", "server_seq INTEGER NN", "session_version INTEGER NN",
      "late INTEGER NN =0", "received_at INTEGER NN"}},
    {"late_decisions",
     {"log_id INTEGER PK1 ->answer_log.id", "decision TEXT NN", "decided_by TEXT NN", "decided_at INTEGER NN"}},
    {"pending_merges",
     {"id INTEGER PK1", "attempt_id INTEGER NN ->attempts.id", "question_id INTEGER NN", "value TEXT NN",
      "flagged INTEGER NN =0", "client_seq INTEGER NN", "session_version INTEGER NN", "received_at INTEGER NN",
      "decision TEXT", "decided_by TEXT", "decided_at INTEGER", "late INTEGER NN =0",
      "UNIQUE(attempt_id,question_id,client_seq,session_version)"}},
    {"violations",
     {"id INTEGER PK1", "attempt_id INTEGER NN ->attempts.id", "kind TEXT NN", "duration_ms INTEGER NN",
      "locked INTEGER NN =0", "created_at INTEGER NN"}},
    {"student_sessions",
     {"token_hash TEXT PK1", "student_id INTEGER NN ->students.id", "created_at INTEGER NN", "expires_at INTEGER NN",
      "revoked_at INTEGER", "session_version INTEGER NN =1"}},
    {"staff_sessions",
     {"token_hash TEXT PK1", "staff_id INTEGER NN ->staff.id", "created_at INTEGER NN", "expires_at INTEGER NN",
      "revoked_at INTEGER"}},
    {"audit_log",
     {"id INTEGER PK1", "actor TEXT NN", "action TEXT NN", "target TEXT NN", "detail TEXT NN ='{}'",
      "created_at INTEGER NN"}},
    {"packages",
     {"id INTEGER PK1", "name TEXT NN", "subject TEXT NN =''", "class_name TEXT NN =''", "created_by TEXT NN",
      "created_at INTEGER NN", "updated_at INTEGER NN"}},
    {"package_questions",
     {"package_id INTEGER NN PK1 ->packages.id CASCADE", "question_id INTEGER NN PK2 ->questions.id",
      "position INTEGER NN", "points REAL NN =1", "UNIQUE(package_id,position)"}},
    {"answer_scores",
     {"attempt_id INTEGER NN PK1 ->attempts.id", "question_id INTEGER NN PK2", "points REAL NN", "earned REAL",
      "correct INTEGER", "manual INTEGER NN =0", "note TEXT NN =''", "graded_by TEXT NN =''", "graded_at INTEGER NN",
      "graded_value TEXT"}},
    {"attempt_scores",
     {"attempt_id INTEGER PK1 ->attempts.id", "earned REAL NN", "max_points REAL NN", "score REAL NN",
      "correct_count INTEGER NN", "pending_essays INTEGER NN", "graded_at INTEGER NN"}},
    {"regrade_queue", {"attempt_id INTEGER PK1 ->attempts.id", "queued_at INTEGER NN"}},
    {"schema_migrations", {"version TEXT PK1", "applied_at TEXT NN"}},
};

// The explicitly created indexes: "name ON table(columns) [UNIQUE] [WHERE ...]".
const std::vector<std::string> kIndexes = {
    "answer_log_attempt ON answer_log(attempt_id,question_id)",
    "answer_log_late ON answer_log(attempt_id,question_id) WHERE",
    "attempts_receipt_code ON attempts(receipt_code) UNIQUE WHERE",
    "attempts_session ON attempts(session_id)",
    "attempts_student ON attempts(student_id)",
    "audit_log_created ON audit_log(created_at)",
    "audit_log_target ON audit_log(target)",
    "exam_excluded_student ON exam_excluded(student_id)",
    "exam_students_student ON exam_students(student_id)",
    "exams_group ON exams(group_id)",
    "exams_token ON exams(token) UNIQUE WHERE",
    "pending_merges_attempt ON pending_merges(attempt_id)",
    "questions_category ON questions(subject,class_name,category)",
    "questions_subject ON questions(subject,class_name)",
    "session_rooms_proctor ON session_rooms(proctor)",
    "staff_sessions_staff ON staff_sessions(staff_id)",
    "student_sessions_student ON student_sessions(student_id)",
    "students_room ON students(room_id)",
    "violations_attempt ON violations(attempt_id)",
};

// Ends every entry with a newline, so a failed EXPECT_EQ on two joined lists shows the difference
// line by line; an empty list joins to "".
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// The same description as kSchema, read from the database.
Result<std::vector<std::string>> describe(Conn& c, const std::string& table) {
  // Maps each referencing column name to its " ->table.column [CASCADE]" suffix, filled before the
  // columns are read so each column line can look its suffix up.
  std::map<std::string, std::string> fks;
  auto fk = c.Prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)", table);
  if (!fk) return Fail(fk.error());
  auto s = fk->Each([&](const Stmt& r) {
    std::string t = " ->" + r.Text(1) + "." + r.Text(2);
    // Only an ON DELETE action of CASCADE is written; any other action leaves the suffix as the
    // bare reference, as in kSchema's "room_id INTEGER ->rooms.id".
    if (r.Text(3) == "CASCADE") t += " CASCADE";
    fks[r.Text(0)] = t;
  });
  if (!s) return Fail(s.error());

  std::vector<std::string> out;
  // Columns are read in declaration order (cid), so a column that a migration added later shows up
  // at the end of its table's list, in the same place kSchema lists it.
  auto cols = c.Prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", table);
  if (!cols) return Fail(cols.error());
  s = cols->Each([&](const Stmt& r) {
    // The suffixes are appended in the order kSchema uses. Example: exam_questions.exam_id has
    // type INTEGER, notnull 1, no default, pk 1 and a cascading key to exams.id, and becomes
    // "exam_id INTEGER NN PK1 ->exams.id CASCADE".
    std::string line = r.Text(0) + " " + r.Text(1);
    if (r.Bool(2)) line += " NN";
    // dflt_value is the default's SQL text, so a text default keeps its quotes ("='plain'", "=''")
    // and a number does not ("=15").
    if (!r.IsNull(3)) line += " =" + r.Text(3);
    // pk is the column's 1-based place in the primary key and 0 if it is not part of it, so
    // composite keys read PK1 and PK2.
    if (r.Int(4) > 0) line += " PK" + std::to_string(r.Int(4));
    if (auto it = fks.find(r.Text(0)); it != fks.end()) line += it->second;
    out.push_back(line);
  });
  if (!s) return Fail(s.error());

  // Keeps only indexes whose origin is 'u', meaning those SQLite builds for UNIQUE constraints.
  // Each becomes its column names in key order (seqno), comma-joined, and the indexes are sorted
  // by name. Example: options yields "question_id,position", which is printed as
  // "UNIQUE(question_id,position)".
  auto uniques = c.Prepare(R"sql(
      SELECT (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(l.name) ORDER BY seqno))
      FROM pragma_index_list(?) l
      WHERE l.origin = 'u'
      ORDER BY l.name)sql",
                           table);
  if (!uniques) return Fail(uniques.error());
  // The UNIQUE lines come after every column line, which matches how kSchema writes each table.
  s = uniques->Each([&](const Stmt& r) { out.push_back("UNIQUE(" + r.Text(0) + ")"); });
  if (!s) return Fail(s.error());
  return out;
}

// Checks three things: the set of tables, each table's full description, and two special
// properties, which are that only one table is WITHOUT ROWID and that group names are unique
// regardless of case.
TEST(Schema, FreshDatabaseHasEveryTableColumnForColumn) {
  tavi::testing::TempDir dir;
  auto db = openOrDie((dir / "tavi.db").string());
  ASSERT_TRUE(db);

  // NOT LIKE 'sqlite_%' leaves out SQLite's internal tables. queryList returns the names
  // comma-joined, so the expected string below must be built the same way.
  std::string tables = queryList(
      *db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::string want;
  // kSchema is a std::map and iterates in key order. For these ASCII names that is the same order
  // as ORDER BY name, so the two strings can be compared directly. The empty check keeps a comma
  // off the front.
  for (const auto& [name, cols] : kSchema) want += (want.empty() ? "" : ",") + name;
  EXPECT_EQ(tables, want);

  for (const auto& [table, cols] : kSchema) {
    // Each table is described inside a read on its own connection. One table failing to match is
    // reported with its name, and the loop goes on to the rest.
    auto got = db->Read([&](Conn& c) { return describe(c, table); });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(join(*got), join(cols)) << "table " << table;
  }

  // answers is the one table without row ids.
  EXPECT_EQ(queryList(*db, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%WITHOUT ROWID%'"),
            "answers");
  // Group names compare without regard to case.
  EXPECT_EQ(testing::execWrite(*db, "INSERT INTO exam_groups (name, created_at) VALUES ('PAS Ganjil', 1)"), "");
  // The second name differs from the first only in letter case, yet it hits the UNIQUE constraint
  // on exam_groups.name, so that column compares names case-insensitively.
  EXPECT_EQ(testing::execWrite(*db, "INSERT INTO exam_groups (name, created_at) VALUES ('pas ganjil', 1)"),
            "UNIQUE constraint failed: exam_groups.name");
}

// Checks the hand-made indexes against kIndexes, then checks the single view and the four triggers
// that make answer_log and audit_log refuse updates and deletes.
TEST(Schema, IndexesViewAndTriggersExist) {
  tavi::testing::TempDir dir;
  auto db = openOrDie((dir / "tavi.db").string());
  ASSERT_TRUE(db);

  // m.sql IS NOT NULL drops the automatic indexes behind UNIQUE and PRIMARY KEY constraints,
  // because SQLite stores no SQL for them. That leaves only CREATE INDEX statements, and
  // UNIQUE(...) constraints are checked by describe instead.
  auto got = db->Read([&](Conn& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto st = c.Prepare(R"sql(
        SELECT m.name, m.tbl_name,
               (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)),
               l."unique", l.partial
        FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name
        WHERE m.type = 'index' AND m.sql IS NOT NULL
        ORDER BY m.name)sql");
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const Stmt& r) {
      // Only flags are printed, not the partial index's predicate. Example: exams_token comes out
      // as "exams_token ON exams(token) UNIQUE WHERE".
      std::string line = r.Text(0) + " ON " + r.Text(1) + "(" + r.Text(2) + ")";
      if (r.Bool(3)) line += " UNIQUE";
      if (r.Bool(4)) line += " WHERE";
      out.push_back(line);
    });
    if (!s) return Fail(s.error());
    return out;
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(join(*got), join(kIndexes));

  EXPECT_EQ(queryList(*db, "SELECT name FROM sqlite_master WHERE type = 'view'"), "late_pending");
  // The view shows whole answer_log rows.
  EXPECT_EQ(queryList(*db, "SELECT name FROM pragma_table_info('late_pending') ORDER BY cid"),
            queryList(*db, "SELECT name FROM pragma_table_info('answer_log') ORDER BY cid"));
  // The trigger names paired with their tables are listed sorted by name and comma-joined.
  EXPECT_EQ(queryList(*db, "SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            "answer_log_no_delete ON answer_log,answer_log_no_update ON answer_log,"
            "audit_log_no_delete ON audit_log,audit_log_no_update ON audit_log");
}

// Each case pairs an accepted value with a rejected one for the same CHECK-constrained column. The
// good statement must succeed and the bad one must fail with a CHECK error.
TEST(Schema, CheckConstraintsRejectUnknownValues) {
  tavi::testing::TempDir dir;
  auto db = openOrDie((dir / "tavi.db").string());
  ASSERT_TRUE(db);
  // The parent rows that the cases need: attempt 1 for the pending_merges insert, answer_log row 1
  // for late_decisions.log_id, and one exam session and one attempt for the UPDATE cases. An empty
  // string back means every statement succeeded.
  ASSERT_EQ(testing::execWrite(*db, R"sql(
      INSERT INTO rooms (id, name) VALUES (1, 'Ruang 1');
      INSERT INTO students (id, participant_no, name, class_name, password_hash, created_at)
        VALUES (1, '001', 'Ani', 'IX-1', 'h', 1);
      INSERT INTO exams (id, title, subject, duration_minutes, created_at) VALUES (1, 'UTS', 'IPA', 60, 1);
      INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (1, 1, 'Sesi 1', 0, 1);
      INSERT INTO attempts (id, exam_id, session_id, student_id, seed, started_at, ends_at)
        VALUES (1, 1, 1, 1, 7, 0, 1);
      INSERT INTO answer_log (id, attempt_id, question_id, value, client_seq, server_seq, session_version, received_at)
        VALUES (1, 1, 1, '1', 1, 1, 1, 1);
  )sql"),
            "");

  struct Case {
    const char* good;
    const char* bad;
  };
  // The pending_merges pair differs in client_seq (1 against 2) as well as in decision. That keeps
  // the bad row from colliding with the good one on the four-column UNIQUE, so any error it gets
  // is the CHECK's.
  const Case cases[] = {
      {"INSERT INTO questions (type, body, created_at) VALUES ('essay', 'x', 1)",
       "INSERT INTO questions (type, body, created_at) VALUES ('matching', 'x', 1)"},
      {"INSERT INTO questions (type, body, created_at, text_format) VALUES ('essay', 'x', 1, 'rich')",
       "INSERT INTO questions (type, body, created_at, text_format) VALUES ('essay', 'x', 1, 'html')"},
      {"UPDATE exam_sessions SET status = 'open'", "UPDATE exam_sessions SET status = 'opened'"},
      {"UPDATE attempts SET status = 'timed_out'", "UPDATE attempts SET status = 'done'"},
      {"INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at, decision)"
       " VALUES (1, 1, '1', 1, 1, 1, 'gabung')",
       "INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at, decision)"
       " VALUES (1, 1, '1', 2, 1, 1, 'terima')"},
      {"INSERT INTO late_decisions VALUES (1, 'tolak', 'budi', 1)",
       "INSERT INTO late_decisions VALUES (1, 'batal', 'budi', 1)"},
  };
  for (const auto& c : cases) {
    // The good statement runs first. For the UPDATE cases this means the bad value is applied to
    // rows that already hold an accepted value.
    EXPECT_EQ(testing::execWrite(*db, c.good), "") << c.good;
    std::string err = testing::execWrite(*db, c.bad);
    // Only the error's prefix is compared, so the name of the failing constraint can vary without
    // breaking the test.
    EXPECT_TRUE(err.starts_with("CHECK constraint failed")) << c.bad << ": " << err;
  }
}

}  // namespace
}  // namespace tavi::db
