/*
 * Builds the SQL filters for an instant exam's monitor from lists of exam ids, then runs
 * listStudents on a database snapshot.
 */
#include "proctor/instant.h"

#include <string>

#include "exam/participants.h"

namespace tavi::proctor {

namespace {

// "1, 2, 3" of ids of our own rows (never request text).
std::string idList(std::span<const int64_t> ids) {
  std::string out;
  for (int64_t id : ids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(id);
  }
  return out;
}

}  // namespace

Result<std::vector<StudentRow>> ListInstantStudents(db::DB& db, const Beats& beats, int64_t now,
                                                    std::span<const int64_t> examIds,
                                                    std::span<const int64_t> runningIds) {
  // This early return keeps an empty "IN ()" out of the SQL and never touches the database.
  if (examIds.empty()) return std::vector<StudentRow>{};
  const std::string exams = idList(examIds);
  std::string studentFilter =
      "EXISTS (SELECT 1 FROM attempts y WHERE y.student_id = s.id AND y.exam_id IN (" + exams + "))";
  for (int64_t id : runningIds) {
    studentFilter += " OR " + exam::participantCondition(std::to_string(id), "s");
  }
  return db.Snapshot([&](db::Conn& c) {
    return listStudents(c, beats, now, "x.exam_id IN (" + exams + ")", studentFilter);
  });
}

}  // namespace tavi::proctor
