// What a teacher may read of the results: the scheduled exams built from her own packages, which
// she needs to grade essays and to discuss the exam with her classes. Administrators read every
// exam through their own routes.
#include "report/teacher.h"

namespace tavi::report {

// Runs one query inside a snapshot and turns each row into a TeacherExam. A prepare or step error
// is passed out instead of the list.
Result<std::vector<TeacherExam>> TeacherExams(db::DB& db, std::string_view username) {
  return db.Snapshot([&](db::Conn& c) -> Result<std::vector<TeacherExam>> {
    std::vector<TeacherExam> out;
    // The two subqueries give each exam its earliest session start and its attempt count. ORDER BY
    // 5 sorts on that start, latest first, and on equal starts the higher id comes first. Exams
    // with instant set are left out.
    auto st = c.Prepare(R"(SELECT e.id, e.title, e.subject, p.name,
                                  (SELECT MIN(s.starts_at) FROM exam_sessions s WHERE s.exam_id = e.id),
                                  (SELECT COUNT(*) FROM attempts a WHERE a.exam_id = e.id)
                           FROM exams e JOIN packages p ON p.id = e.package_id
                           WHERE p.created_by = ? AND e.instant = 0
                           ORDER BY 5 DESC, e.id DESC)",
                        username);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      // An exam with no sessions has no start, so it is stored as 0.
      out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.OptInt(4).value_or(0), r.Int(5)});
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

// True only when the exam exists, is not instant and its package was created by username. COUNT(*)
// turns "no such row" into 0, so an unknown exam id gives false rather than an error.
Result<bool> ExamFromPackageOf(db::DB& db, int64_t examId, std::string_view username) {
  return db.Snapshot([&](db::Conn& c) -> Result<bool> {
    auto n = c.QueryInt(R"(SELECT COUNT(*) FROM exams e JOIN packages p ON p.id = e.package_id
                           WHERE e.id = ? AND p.created_by = ? AND e.instant = 0)",
                        examId, username);
    if (!n) return Fail(n.error());
    return n->value_or(0) > 0;
  });
}

// The same test, reached from an attempt through its exam. An attempt of an instant exam therefore
// gives false even when the package is the teacher's own.
Result<bool> AttemptFromPackageOf(db::DB& db, int64_t attemptId, std::string_view username) {
  return db.Snapshot([&](db::Conn& c) -> Result<bool> {
    auto n = c.QueryInt(R"(SELECT COUNT(*) FROM attempts a JOIN exams e ON e.id = a.exam_id
                           JOIN packages p ON p.id = e.package_id
                           WHERE a.id = ? AND p.created_by = ? AND e.instant = 0)",
                        attemptId, username);
    if (!n) return Fail(n.error());
    return n->value_or(0) > 0;
  });
}

// Writes the shape described in the header, one object per exam in the given order. An empty list
// gives {"exams": []}.
void WriteTeacherExams(JsonWriter& w, const std::vector<TeacherExam>& exams) {
  w.beginObject().key("exams").beginArray();
  for (const auto& e : exams) {
    w.beginObject()
        .field("id", e.id)
        .field("title", e.title)
        .field("subject", e.subject)
        .field("package_name", e.packageName)
        .field("starts_at", e.startsAt)
        .field("attempts", e.attempts)
        .endObject();
  }
  w.endArray().endObject();
}

}  // namespace tavi::report
