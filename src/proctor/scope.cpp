/*
 * Resolves a participant number to its rooms on one read connection: one query unions the assigned
 * room with each in-progress attempt's room, and a second query runs only to tell a roomless
 * student from an unknown number.
 */
#include "proctor/scope.h"

namespace tavi::proctor {

Result<StudentRooms> studentRooms(db::DB& db, std::string_view participantNo) {
  return db.Read([&](db::Conn& c) -> Result<StudentRooms> {
    auto st = c.Prepare(R"(SELECT s.room_id FROM students s WHERE s.participant_no = ?1 AND s.room_id IS NOT NULL
                           UNION
                           SELECT a.room_id FROM attempts a JOIN students s ON s.id = a.student_id
                           WHERE s.participant_no = ?1 AND a.status = 'in_progress' AND a.room_id IS NOT NULL)",
                        participantNo);
    if (!st) return Fail(st.error());
    StudentRooms out;
    // UNION, not UNION ALL, is what drops duplicate rooms, and both halves skip rows whose room is
    // null.
    if (auto s = st->Each([&](const db::Stmt& row) { out.rooms.push_back(row.Int(0)); }); !s) return Fail(s.error());
    if (!out.rooms.empty()) {
      out.exists = true;
      return out;
    }
    auto found = c.QueryInt("SELECT 1 FROM students WHERE participant_no = ?", participantNo);
    if (!found) return Fail(found.error());
    out.exists = found->has_value();
    return out;
  });
}

}  // namespace tavi::proctor
