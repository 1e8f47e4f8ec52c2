/*
 * Creates make-up exams and lists the students who missed an exam. CreateMakeups checks the shared
 * window and the item list, then opens one write transaction. Inside it the rooms are checked
 * once, and createMakeup runs for each item in turn: it reads the source exam, refuses unsuitable
 * sources, inserts the copy, links the package, stores the students, runs the conflict check, and
 * adds the session and its rooms. A single audit row then records the whole call. AbsentStudents
 * reads inside a snapshot, and the parse and write functions turn the request and the response
 * into JSON and back.
 */
#include "exam/makeups.h"

#include <set>

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/exams.h"
#include "exam/participants.h"
#include "question/package.h"

namespace tavi::exam {

Result<NewMakeup> createMakeup(db::Conn& tx, int64_t sourceExamId, std::span<const std::string> numbers,
                               const MakeupShared& shared) {
  // The query reads every source column that the copy takes, plus the inputs to the refusals
  // below. The LEFT JOIN keeps exams that have no group, and IFNULL turns the missing archived
  // flag into 0. IFNULL on package_id makes "no package" read as 0.
  auto row = tx.QueryRow(R"(SELECT e.title, e.subject, e.duration_minutes, e.shuffle_questions, e.shuffle_options,
                                    e.group_id, IFNULL(g.archived, 0), IFNULL(e.package_id, 0), e.makeup_of,
                                    e.is_simulation, e.instant, e.lock_after_seconds
                             FROM exams e LEFT JOIN exam_groups g ON g.id = e.group_id
                             WHERE e.id = ?)",
                         sourceExamId);
  // A missing source becomes ErrExamNotFound. Any other database error passes through unchanged.
  if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrExamNotFound) : row.error());
  const std::string source = row->Text(0), subject = row->Text(1);
  const int64_t duration = row->Int(2);
  const bool shuffleQuestions = row->Bool(3), shuffleOptions = row->Bool(4);
  // An archived group would hide the new exam from the default list the moment it is made.
  const std::optional<int64_t> group = row->Bool(6) ? std::nullopt : row->OptInt(5);
  const int64_t packageId = row->Int(7);
  // Column 8 is only tested for null: a set makeup_of means the source is itself a make-up.
  const bool isMakeup = !row->IsNull(8), simulation = row->Bool(9), instant = row->Bool(10);
  const int64_t lockColumn = row->Int(11);

  // The students are cleaned before the refusals below, so a list that is too long fails with the
  // count error even when the source would be refused too.
  auto students = cleanStudents(numbers);
  if (!students) return Fail(students.error());
  // Each refusal names the source title, so when there are several items the administrator can see
  // which one failed.
  if (isMakeup) return Fail(InvalidExamError(fmt::format("{} sudah ujian susulan; pilih ujian aslinya.", source)));
  if (instant) {
    return Fail(InvalidExamError(fmt::format("{} ujian instan; susulannya dibuat guru lewat Ujian instan.", source)));
  }
  if (packageId == 0) return Fail(InvalidExamError(fmt::format("{} tidak punya paket soal.", source)));
  // The list is tested after cleaning, so a list made only of blank entries counts as empty.
  if (students->empty()) return Fail(InvalidExamError(fmt::format("Pilih siswa susulan untuk {}.", source)));

  // The prefix is added before the cut, so MaxExamTitleRunes limits the whole stored title, prefix
  // included.
  std::string title = std::string(MakeupTitlePrefix) + source;
  title = std::string(text::CutRunes(title, MaxExamTitleRunes));
  // The copy takes the source's settings but none of its classes or exclusions, so only the
  // students stored below take part. created_at is shared.now, so every make-up of one call has
  // the same creation time.
  if (auto s = tx.Run(R"(INSERT INTO exams (title, subject, duration_minutes, shuffle_questions, shuffle_options,
                                            group_id, is_simulation, lock_after_seconds, created_by, created_at,
                                            makeup_of)
                         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
                      title, subject, duration, shuffleQuestions, shuffleOptions, group, simulation, lockColumn,
                      shared.actor, shared.now, sourceExamId);
      !s) {
    return Fail(s.error());
  }
  // This must be read straight after the exam insert, before any other insert replaces the last
  // id.
  const int64_t id = tx.LastInsertId();
  if (auto s = question::UseInExam(tx, id, packageId); !s) return Fail(s.error());
  // The refusal names the numbers themselves, which is what the administrator has to change.
  if (auto s = setStudents(tx, id, *students, simulation); !s) return Fail(s.error());
  // The conflict check comes after setStudents because who takes part in the new exam is read from
  // the rows just written.
  if (auto s = checkConflict(tx, id, 0, shared.startsAt, shared.endsAt, shared.roomIds); !s) return Fail(s.error());
  if (auto s = tx.Run(R"(INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status)
                         VALUES (?, 'Susulan', ?, ?, 'scheduled'))",
                      id, shared.startsAt, shared.endsAt);
      !s) {
    return Fail(s.error());
  }
  // LastInsertId is now the session's id, so the rooms must be written directly after the session
  // insert.
  if (auto s = writeSessionRooms(tx, tx.LastInsertId(), shared.rooms); !s) return Fail(s.error());
  // The returned title is the cut one, which is also the one stored.
  return NewMakeup{id, std::move(title)};
}

// The window and an empty item list are refused before any transaction opens. Everything else
// happens inside one db.Write, so any Fail returned from the lambda leaves none of the make-ups in
// place.
Result<std::vector<int64_t>> CreateMakeups(db::DB& db, std::string_view actor, int64_t now, const MakeupInput& in) {
  if (auto s = checkSessionTimes(in.startsAt, in.endsAt,
                                 "Jadwal susulan tidak valid: jam selesai harus setelah jam mulai.");
      !s) {
    return Fail(s.error());
  }
  if (in.items.empty()) return Fail(InvalidExamError("Pilih minimal satu ujian asal."));
  return db.Write([&](db::Conn& tx) -> Result<std::vector<int64_t>> {
    // The rooms are checked once, and the resulting ids are shared by every item through
    // MakeupShared.
    auto roomIds = checkSessionRooms(tx, in.rooms);
    if (!roomIds) return Fail(roomIds.error());
    const MakeupShared shared{in.startsAt, in.endsAt, in.rooms, *roomIds, actor, now};
    std::set<int64_t> seen;
    std::vector<int64_t> ids;
    std::string titles;
    boost::json::array items;
    for (const auto& item : in.items) {
      // insert().second is false when the exam id is already in the set, so a second item naming
      // the same source fails the whole call.
      if (!seen.insert(item.examId).second) return Fail(InvalidExamError("Ujian asal yang sama dipilih dua kali."));
      auto made = createMakeup(tx, item.examId, item.students, shared);
      if (!made) return Fail(made.error());
      ids.push_back(made->id);
      if (!titles.empty()) titles += ", ";
      titles += made->title;
      // The audit records the students as they were sent, before cleanStudents trimmed and
      // deduplicated them.
      items.push_back(boost::json::object{{"exam_id", item.examId}, {"students", boost::json::value_from(item.students)}});
    }
    // The audit subject is every make-up title joined by ", ", and "ujian" is the number of
    // make-ups created.
    audit::Details d{{"ujian", static_cast<int64_t>(ids.size())},
                     {"mulai", in.startsAt},
                     {"selesai", in.endsAt},
                     {"ruang", SessionRoomsDetail(in.rooms)},
                     {"asal", std::move(items)}};
    if (auto a = audit::Log(tx, actor, "ujian.susulan", titles, d, now); !a) return Fail(a.error());
    return ids;
  });
}

Result<std::vector<AbsentStudent>> AbsentStudents(db::DB& db, int64_t examId) {
  return db.Snapshot([&](db::Conn& c) -> Result<std::vector<AbsentStudent>> {
    // An empty optional means no row, which is told apart from a query error in the next two
    // lines.
    auto found = c.QueryInt("SELECT id FROM exams WHERE id = ?", examId);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(ErrExamNotFound);
    // The subquery picks the newest make-up of this exam that lists the student. Ties on
    // created_at, as happens with make-ups made in one call, fall back to the higher id. ?1
    // appears several times, which is why participantCondition gets a numbered parameter.
    const std::string sql = fmt::format(
        R"(SELECT s.participant_no, s.name, s.class_name,
                  IFNULL((SELECT m.title FROM exams m JOIN exam_students ms ON ms.exam_id = m.id
                          WHERE m.makeup_of = ?1 AND ms.student_id = s.id
                          ORDER BY m.created_at DESC, m.id DESC LIMIT 1), '')
           FROM students s
           WHERE s.active = 1 AND {}
             AND NOT EXISTS (SELECT 1 FROM attempts a WHERE a.exam_id = ?1 AND a.student_id = s.id)
           ORDER BY s.class_name, s.name, s.participant_no)",
        participantCondition("?1", "s"));
    auto st = c.Prepare(sql, examId);
    if (!st) return Fail(st.error());
    std::vector<AbsentStudent> out;
    auto s = st->Each([&](const db::Stmt& r) {
      out.push_back(AbsentStudent{r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

// Any item that is not an object, or has a member that fails to read, rejects the whole body. When
// "items" is absent the list stays empty, and CreateMakeups refuses it later.
std::optional<MakeupInput> ParseMakeupInput(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  json::Fields f(body.as_object());
  MakeupInput in;
  if (!f.Int("starts_at", in.startsAt) || !f.Int("ends_at", in.endsAt) || !ParseSessionRooms(f.Get("rooms"), in.rooms)) {
    return std::nullopt;
  }
  if (const auto* items = f.Get("items")) {
    if (!items->is_array()) return std::nullopt;
    for (const auto& v : items->as_array()) {
      if (!v.is_object()) return std::nullopt;
      json::Fields item(v.as_object());
      MakeupItem m;
      if (!item.Int("exam_id", m.examId) || !item.StrList("students", m.students)) return std::nullopt;
      in.items.push_back(std::move(m));
    }
  }
  return in;
}

// Writes a bare array; "scheduled" is the empty string for a student with no make-up.
void WriteAbsentStudents(JsonWriter& w, std::span<const AbsentStudent> list) {
  w.beginArray();
  for (const auto& a : list) {
    w.beginObject();
    w.field("participant_no", a.participantNo);
    w.field("name", a.name);
    w.field("class_name", a.className);
    w.field("scheduled", a.scheduled);
    w.endObject();
  }
  w.endArray();
}

}  // namespace tavi::exam
