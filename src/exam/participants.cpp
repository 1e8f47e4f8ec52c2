/*
 * Holds the participation rule and the helpers built on it. participantCondition gives one SQL
 * fragment that commonStudents, participantsOverlap and BusyStudents embed with numbered
 * parameters or columns. The set* functions replace an exam's class, student or exclusion rows
 * inside the caller's transaction. They report bad numbers all at once, shortened by shown and
 * shownList. participantsOverlap answers cheap cases first and falls back to the exact query.
 * explainConflict lists the shared students, then asks resolvesBy, which excludes them on trial
 * under a savepoint and rolls the change back.
 */
#include "exam/participants.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.h"

namespace tavi::exam {

namespace {

// How many texts shown() keeps before it folds the rest into one "+n" entry.
constexpr size_t shownEntries = 5;

// The active students taking part in both exams, by class, then name.
Result<std::vector<std::pair<int64_t, ConflictStudent>>> commonStudents(db::Conn& tx, int64_t examA, int64_t examB) {
  // The same fragment is built twice, once for ?1 and once for ?2, so a student must take part in
  // both exams. The pair's int64_t is the student id, which resolvesBy needs for the trial
  // exclusion.
  const std::string sql = fmt::format(R"(SELECT s.id, s.participant_no, s.name, s.class_name FROM students s
                                         WHERE s.active = 1 AND {} AND {}
                                         ORDER BY s.class_name, s.name, s.participant_no)",
                                      participantCondition("?1", "s"), participantCondition("?2", "s"));
  auto st = tx.Prepare(sql, examA, examB);
  if (!st) return Fail(st.error());
  std::vector<std::pair<int64_t, ConflictStudent>> out;
  auto s = st->Each([&](const db::Stmt& r) {
    out.emplace_back(r.Int(0), ConflictStudent{r.Text(1), r.Text(2), r.Text(3)});
  });
  if (!s) return Fail(s.error());
  return out;
}

// Whether excluding `students` from `target` ends its overlap with `other`. The exclusion is made
// for real, asked about, and rolled back: the rule decides, not a second copy of it.
Result<bool> resolvesBy(db::Conn& tx, int64_t target, int64_t other, std::span<const int64_t> students) {
  // A student who already started cannot be excluded, so that way out does not exist.
  for (int64_t id : students) {
    // This runs before any savepoint is opened. A single started student makes the answer false
    // without trying anything.
    auto started = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM attempts WHERE exam_id = ? AND student_id = ?)", target, id);
    if (!started) return Fail(started.error());
    if (started->value_or(0) != 0) return false;
  }
  // The savepoint nests inside the caller's transaction, so only the trial rows are undone, not
  // the caller's earlier work.
  if (auto s = tx.Exec("SAVEPOINT coba_keluarkan"); !s) return Fail(s.error());
  // The lambda is called at once so that every way out of the trial, errors included, still
  // reaches the rollback below.
  auto trial = [&]() -> Result<bool> {
    for (int64_t id : students) {
      // INSERT OR IGNORE lets a student who is already excluded add no row and raise no error.
      if (auto s = tx.Run("INSERT OR IGNORE INTO exam_excluded (exam_id, student_id) VALUES (?, ?)", target, id); !s) {
        return Fail(s.error());
      }
    }
    return participantsOverlap(tx, target, other);
  }();
  // Nothing of the trial may stay, whatever it answered.
  auto undone = tx.Exec("ROLLBACK TO coba_keluarkan");
  auto released = tx.Exec("RELEASE coba_keluarkan");
  if (!trial) return Fail(trial.error());
  if (!undone) return Fail(undone.error());
  if (!released) return Fail(released.error());
  // Excluding them resolves the conflict exactly when the overlap no longer holds.
  return !*trial;
}

}  // namespace

// With exam "?1" and student "s", each {e} becomes ?1 and each {s} becomes s. An exam that lists
// only individual students is not "for everybody", so its class branch matches nobody. Exclusions
// sit only in the first branch, so a student who is listed one by one takes part even when also
// excluded.
std::string participantCondition(std::string_view exam, std::string_view student) {
  const std::string s(student);
  const std::string e(exam);
  return fmt::format(R"((
    ({s}.is_simulation = (SELECT px.is_simulation FROM exams px WHERE px.id = {e})
     AND ((NOT EXISTS (SELECT 1 FROM exam_classes pc WHERE pc.exam_id = {e})
           AND NOT EXISTS (SELECT 1 FROM exam_students ps WHERE ps.exam_id = {e}))
          OR EXISTS (SELECT 1 FROM exam_classes pc WHERE pc.exam_id = {e} AND pc.class_name = {s}.class_name))
     AND NOT EXISTS (SELECT 1 FROM exam_excluded pe WHERE pe.exam_id = {e} AND pe.student_id = {s}.id))
    OR (EXISTS (SELECT 1 FROM exam_students ps WHERE ps.exam_id = {e} AND ps.student_id = {s}.id)
        AND ({s}.is_simulation = 0 OR (SELECT px.is_simulation FROM exams px WHERE px.id = {e}) = 1))
  ))",
                     fmt::arg("s", s), fmt::arg("e", e));
}

// Example: [" A1", "A1", "", "B2 "] gives ["A1", "B2"]. The limit is checked after repeats are
// removed, and the sort is plain byte order.
Result<std::vector<std::string>> cleanStudents(std::span<const std::string> numbers) {
  std::vector<std::string> out;
  out.reserve(numbers.size());
  for (const auto& n : numbers) {
    std::string_view t = text::TrimSpace(n);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > MaxListedStudents) {
    return Fail(InvalidExamError(
        fmt::format("Siswa tertentu terlalu banyak (maks. {}). Pilih kelasnya saja.", MaxListedStudents)));
  }
  return out;
}

// Example: seven texts give the first five plus "… (+2 lagi)".
std::vector<std::string> shown(std::span<const std::string> texts) {
  if (texts.size() <= shownEntries) return {texts.begin(), texts.end()};
  std::vector<std::string> out(texts.begin(), texts.begin() + shownEntries);
  out.push_back(fmt::format("… (+{} lagi)", texts.size() - shownEntries));
  return out;
}

std::string shownList(std::span<const std::string> texts) {
  std::string out;
  for (const auto& t : shown(texts)) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// The old rows are deleted first, so an empty span clears the exam's classes. INSERT OR IGNORE
// drops repeated names.
Status setClasses(db::Conn& tx, int64_t examId, std::span<const std::string> classes) {
  if (auto s = tx.Run("DELETE FROM exam_classes WHERE exam_id = ?", examId); !s) return s;
  for (const auto& c : classes) {
    if (auto s = tx.Run("INSERT OR IGNORE INTO exam_classes (exam_id, class_name) VALUES (?, ?)", examId, c); !s) {
      return s;
    }
  }
  return {};
}

// Every number is looked up before anything is reported, so the error names all the bad ones.
// Unknown numbers are reported before simulation accounts. Rows for the good numbers are already
// inserted when an error is returned, so after a failure the table holds a partial list unless the
// caller's transaction is abandoned.
Status setStudents(db::Conn& tx, int64_t examId, std::span<const std::string> numbers, bool simulation) {
  if (auto s = tx.Run("DELETE FROM exam_students WHERE exam_id = ?", examId); !s) return s;
  std::vector<std::string> unknown, simulationAccounts;
  for (const auto& no : numbers) {
    // The lookup does not filter on active, so an inactive student can still be listed.
    auto row = tx.QueryRow("SELECT id, is_simulation FROM students WHERE participant_no = ?", no);
    if (!row) {
      if (!Is(row.error(), db::ErrNoRows)) return Fail(row.error());
      unknown.push_back(no);
      continue;
    }
    const int64_t id = row->Int(0);
    if (row->Bool(1) && !simulation) {
      simulationAccounts.push_back(no);
      continue;
    }
    if (auto s = tx.Run("INSERT OR IGNORE INTO exam_students (exam_id, student_id) VALUES (?, ?)", examId, id); !s) {
      return s;
    }
  }
  if (!unknown.empty()) return Fail(InvalidExamError("Nomor peserta tidak ditemukan: " + shownList(unknown) + "."));
  if (!simulationAccounts.empty()) {
    return Fail(InvalidExamError("Akun simulasi hanya bisa ikut ujian simulasi: " + shownList(simulationAccounts) +
                                 ". Hapus dari Siswa tertentu, atau centang \"Ujian simulasi (gladi)\"."));
  }
  return {};
}

// Works like setStudents. The "started" test looks only at attempts of this exam, and good numbers
// are inserted even when others fail.
Status setExcluded(db::Conn& tx, int64_t examId, std::span<const std::string> numbers) {
  if (auto s = tx.Run("DELETE FROM exam_excluded WHERE exam_id = ?", examId); !s) return s;
  std::vector<std::string> unknown, started;
  for (const auto& no : numbers) {
    auto row = tx.QueryRow(R"(SELECT s.id, EXISTS (SELECT 1 FROM attempts a WHERE a.exam_id = ?1 AND a.student_id = s.id)
                              FROM students s WHERE s.participant_no = ?2)",
                           examId, no);
    if (!row) {
      if (!Is(row.error(), db::ErrNoRows)) return Fail(row.error());
      unknown.push_back(no);
      continue;
    }
    if (row->Bool(1)) {
      started.push_back(no);
      continue;
    }
    if (auto s = tx.Run("INSERT OR IGNORE INTO exam_excluded (exam_id, student_id) VALUES (?, ?)", examId, row->Int(0));
        !s) {
      return s;
    }
  }
  if (!unknown.empty()) {
    return Fail(InvalidExamError("Siswa yang dikeluarkan tidak ditemukan: " + shownList(unknown) + "."));
  }
  if (!started.empty()) {
    return Fail(InvalidExamError("Siswa yang sudah mulai mengerjakan ujian ini tidak bisa dikeluarkan: " +
                                 shownList(started) + "."));
  }
  return {};
}

Result<bool> examStarted(db::Conn& tx, int64_t examId) {
  auto n = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM attempts WHERE exam_id = ?)", examId);
  if (!n) return Fail(n.error());
  return n->value_or(0) != 0;
}

// Reads exam_excluded and returns participant numbers sorted as text.
Result<std::vector<std::string>> examStudentNumbersTx(db::Conn& tx, int64_t examId) {
  auto st = tx.Prepare(R"(SELECT s.participant_no FROM exam_excluded x JOIN students s ON s.id = x.student_id
                          WHERE x.exam_id = ? ORDER BY s.participant_no)",
                       examId);
  if (!st) return Fail(st.error());
  std::vector<std::string> out;
  auto s = st->Each([&](const db::Stmt& r) { out.push_back(r.Text(0)); });
  if (!s) return Fail(s.error());
  return out;
}

// The table name cannot be a bound parameter, so it is checked against the two allowed names
// before it is formatted into the SQL. Exams with no rows do not appear in the map.
Result<std::map<int64_t, std::vector<std::string>>> examStudentNumbers(db::Conn& c, std::string_view table) {
  // The table name is one of two fixed names, never request text.
  if (table != "exam_students" && table != "exam_excluded") return Fail(Errorf("tabel peserta tidak dikenal: {}", table));
  auto st = c.Prepare(fmt::format(R"(SELECT x.exam_id, s.participant_no FROM {} x JOIN students s ON s.id = x.student_id
                                     ORDER BY x.exam_id, s.participant_no)",
                                  table));
  if (!st) return Fail(st.error());
  std::map<int64_t, std::vector<std::string>> out;
  auto s = st->Each([&](const db::Stmt& r) { out[r.Int(0)].push_back(r.Text(1)); });
  if (!s) return Fail(s.error());
  return out;
}

// The cheap answers come first: two make-ups give false, then, for exams with the same flag,
// "everybody" or a shared class gives true. These shortcuts ignore active status and exclusions.
// The exact query still runs when the flags differ, because ordinary accounts listed one by one
// can sit a simulation exam.
Result<bool> participantsOverlap(db::Conn& tx, int64_t examA, int64_t examB) {
  struct Side {
    bool makeup = false;
    bool simulation = false;
    bool everybody = false;
  };
  auto side = [&](int64_t id) -> Result<Side> {
    // The "everybody" column is computed the same way as the first branch of participantCondition:
    // no classes and no listed students.
    auto row = tx.QueryRow(R"(SELECT e.makeup_of IS NOT NULL, e.is_simulation,
                                     NOT EXISTS (SELECT 1 FROM exam_classes c WHERE c.exam_id = e.id)
                                     AND NOT EXISTS (SELECT 1 FROM exam_students s WHERE s.exam_id = e.id)
                              FROM exams e WHERE e.id = ?)",
                           id);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrExamNotFound) : row.error());
    return Side{row->Bool(0), row->Bool(1), row->Bool(2)};
  };
  auto a = side(examA);
  if (!a) return Fail(a.error());
  auto b = side(examB);
  if (!b) return Fail(b.error());
  // This is false even when the same student is listed in both make-ups.
  if (a->makeup && b->makeup) return false;
  if (a->simulation == b->simulation) {
    if (a->everybody || b->everybody) return true;
    auto shared = tx.QueryInt(R"(SELECT EXISTS (SELECT 1 FROM exam_classes x JOIN exam_classes y
                                                  ON y.class_name = x.class_name
                                                WHERE x.exam_id = ? AND y.exam_id = ?))",
                              examA, examB);
    if (!shared) return Fail(shared.error());
    if (shared->value_or(0) != 0) return true;
  }
  const std::string sql = fmt::format("SELECT EXISTS (SELECT 1 FROM students s WHERE s.active = 1 AND {} AND {})",
                                      participantCondition("?1", "s"), participantCondition("?2", "s"));
  auto both = tx.QueryInt(sql, examA, examB);
  if (!both) return Fail(both.error());
  return both->value_or(0) != 0;
}

// total counts every shared student, while c.students and ids keep at most MaxConflictStudents of
// them, in the same order.
Status explainConflict(db::Conn& tx, int64_t examId, Conflict& c) {
  auto common = commonStudents(tx, examId, c.otherExamId);
  if (!common) return Fail(common.error());
  c.total = static_cast<int64_t>(common->size());
  c.students.clear();
  std::vector<int64_t> ids;
  for (const auto& [id, student] : *common) {
    if (c.students.size() == MaxConflictStudents) break;
    c.students.push_back(student);
    ids.push_back(id);
  }
  // Both flags are reset before the early return, so a conflict with no shared students, or too
  // many, offers no way out.
  c.excludeOther = c.excludeHere = false;
  // Beyond 50 the page could not show whom it would exclude, so it offers no way out.
  if (c.total == 0 || c.total > static_cast<int64_t>(MaxConflictStudents)) return {};
  // The trials run one after the other. Each rolls back its own exclusions, so the second trial
  // sees the data untouched by the first.
  auto other = resolvesBy(tx, c.otherExamId, examId, ids);
  if (!other) return Fail(other.error());
  auto here = resolvesBy(tx, examId, c.otherExamId, ids);
  if (!here) return Fail(here.error());
  c.excludeOther = *other;
  c.excludeHere = *here;
  return {};
}

// participantCondition gets "e.id", which ties it to each exam row of the outer query. The overlap
// test is half-open: a session from 09:00 to 10:00 does not meet a window from 10:00 to 11:00. ?2
// is the start and ?3 the end. A student with no busy exam is absent from the map, and two exams
// with the same title add that title twice.
Result<std::map<std::string, std::vector<std::string>>> BusyStudents(db::DB& db, int64_t ignoreExamId, int64_t start,
                                                                     int64_t end) {
  return db.Read([&](db::Conn& c) -> Result<std::map<std::string, std::vector<std::string>>> {
    const std::string sql = fmt::format(R"(SELECT s.participant_no, e.title FROM exams e JOIN students s
                                             ON s.active = 1 AND {}
                                           WHERE e.id <> ?1 AND e.instant = 0
                                             AND EXISTS (SELECT 1 FROM exam_sessions x
                                                         WHERE x.exam_id = e.id AND x.status <> 'closed'
                                                           AND x.starts_at < ?3 AND x.ends_at > ?2)
                                           ORDER BY e.title, e.id, s.participant_no)",
                                        participantCondition("e.id", "s"));
    auto st = c.Prepare(sql, ignoreExamId, start, end);
    if (!st) return Fail(st.error());
    std::map<std::string, std::vector<std::string>> out;
    auto s = st->Each([&](const db::Stmt& r) { out[r.Text(0)].push_back(r.Text(1)); });
    if (!s) return Fail(s.error());
    return out;
  });
}

}  // namespace tavi::exam
