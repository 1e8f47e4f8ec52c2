// The grade ledger of a class: its real, active students against the official exams that concern
// the class, with make-up attempts filling the column of the exam they make up for.
#include <unordered_map>

#include <fmt/core.h>

#include "exam/participants.h"
#include "report/results.h"

namespace tavi::report {

namespace {

// The exams the group filter admits, as a condition on `e`: ?2 the group id (0: none chosen), ?3
// whether only exams without a group count.
constexpr std::string_view GroupCondition = R"((
    (?2 > 0 AND e.group_id = ?2)
    OR (?2 <= 0 AND ?3 = 1 AND e.group_id IS NULL)
    OR (?2 <= 0 AND ?3 = 0 AND (e.group_id IS NULL
                                 OR NOT EXISTS (SELECT 1 FROM exam_groups g WHERE g.id = e.group_id AND g.archived = 1)))
  ))";

Status readColumns(db::Conn& c, Ledger& l, const exam::GroupFilter& filter) {
  // An exam concerns the class when it names the class, is for everybody, names one of the class's
  // students, or one of them has sat it.
  const std::string sql = fmt::format(R"(SELECT e.id, e.title, e.subject,
                                                COALESCE((SELECT SUM(q.points) FROM exam_questions q WHERE q.exam_id = e.id), 0),
                                                COALESCE(e.grades_locked_at, 0)
                                         FROM exams e
                                         WHERE e.is_simulation = 0 AND e.makeup_of IS NULL AND {}
                                           AND (EXISTS (SELECT 1 FROM exam_classes ec WHERE ec.exam_id = e.id AND ec.class_name = ?1)
                                                OR (NOT EXISTS (SELECT 1 FROM exam_classes ec WHERE ec.exam_id = e.id)
                                                    AND NOT EXISTS (SELECT 1 FROM exam_students es WHERE es.exam_id = e.id))
                                                OR EXISTS (SELECT 1 FROM exam_students es JOIN students s ON s.id = es.student_id
                                                           WHERE es.exam_id = e.id AND s.class_name = ?1)
                                                OR EXISTS (SELECT 1 FROM attempts a JOIN students s ON s.id = a.student_id
                                                           WHERE a.exam_id = e.id AND s.class_name = ?1))
                                         ORDER BY e.created_at, e.id)",
                                      GroupCondition);
  auto st = c.Prepare(sql, l.className, filter.groupId, filter.noGroupOnly);
  if (!st) return Fail(st.error());
  return st->Each([&](const db::Stmt& r) {
    l.exams.push_back(LedgerExam{r.Int(0), r.Text(1), r.Text(2), r.Real(3), r.Int(4)});
  });
}

Status readRows(db::Conn& c, Ledger& l) {
  auto st = c.Prepare(R"(SELECT id, participant_no, name FROM students
                         WHERE class_name = ? AND active = 1 AND is_simulation = 0
                         ORDER BY participant_no)",
                      l.className);
  if (!st) return Fail(st.error());
  return st->Each([&](const db::Stmt& r) {
    l.rows.push_back(LedgerRow{r.Int(0), r.Text(1), r.Text(2), l.className, {}});
  });
}

Status readCells(db::Conn& c, Ledger& l) {
  std::unordered_map<int64_t, LedgerRow*> rowOf;
  for (auto& row : l.rows) rowOf.emplace(row.studentId, &row);
  std::unordered_map<int64_t, bool> isColumn;
  for (const auto& e : l.exams) isColumn.emplace(e.id, true);

  // Oldest first, so that of several make-up attempts for one column the latest stays.
  auto st = c.Prepare(fmt::format(R"(SELECT a.student_id, COALESCE(e.makeup_of, e.id), e.makeup_of IS NOT NULL, {}
                                     FROM attempts a
                                     JOIN students s ON s.id = a.student_id
                                     JOIN exams e ON e.id = a.exam_id
                                     LEFT JOIN attempt_scores sc ON sc.attempt_id = a.id
                                     WHERE s.class_name = ? AND s.active = 1 AND s.is_simulation = 0
                                     ORDER BY a.started_at, a.id)",
                                  CellColumns),
                      l.className);
  if (!st) return Fail(st.error());
  return st->Each([&](const db::Stmt& r) {
    auto row = rowOf.find(r.Int(0));
    const int64_t column = r.Int(1);
    // Attempts at exams that are not columns (simulations, other groups) have no place here.
    if (row == rowOf.end() || !isColumn.contains(column)) return;
    Cell cell = cellAt(r, 3);
    cell.makeup = r.Bool(2);
    auto& cells = row->second->cells;
    auto held = cells.find(column);
    if (held != cells.end() && !held->second.makeup && cell.makeup) return;
    cells.insert_or_assign(column, std::move(cell));
  });
}

}  // namespace

Status markNonParticipants(db::Conn& c, Ledger& l) {
  std::unordered_map<int64_t, LedgerRow*> rowOf;
  for (auto& row : l.rows) rowOf.emplace(row.studentId, &row);
  const std::string sql = fmt::format(R"(SELECT s.id FROM students s
                                         WHERE s.class_name = ?2 AND s.active = 1 AND NOT {})",
                                      exam::participantCondition("?1", "s"));
  for (const auto& e : l.exams) {
    auto st = c.Prepare(sql, e.id, l.className);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      auto row = rowOf.find(r.Int(0));
      if (row == rowOf.end()) return;
      Cell cell;
      cell.status = std::string(StatusNotParticipant);
      // A student with an attempt keeps it, participant or not.
      row->second->cells.emplace(e.id, std::move(cell));
    });
    if (!s) return Fail(s.error());
  }
  return {};
}

Result<exam::GroupFilter> groupFilterFrom(std::string_view query) {
  auto f = exam::ParseGroupFilter(query);
  if (!f) return Fail(ErrInvalidGroup);
  return *f;
}

Result<Ledger> ClassLedger(db::DB& db, std::string_view className, const exam::GroupFilter& filter) {
  if (className.empty()) return Fail(ErrNoClass);
  return db.Snapshot([&](db::Conn& c) -> Result<Ledger> {
    Ledger l;
    l.className = std::string(className);
    if (auto s = readColumns(c, l, filter); !s) return Fail(s.error());
    if (auto s = readRows(c, l); !s) return Fail(s.error());
    if (auto s = readCells(c, l); !s) return Fail(s.error());
    if (auto s = markNonParticipants(c, l); !s) return Fail(s.error());
    return l;
  });
}

}  // namespace tavi::report
