/*
 * Creates, edits, deletes and lists exams, and fixes the manual order of exams within one day.
 * Every write first normalizes its input with cleanExam, then runs its checks, changes and audit
 * entry inside one db.Write callback, returning at the first failure. ListExams reads exams and
 * their classes, students, exclusions and sessions in one snapshot, with one bulk query per kind
 * joined by exam id. Outside the snapshot it derives each exam's span, status and day and sorts
 * with sortBySchedule. ReorderDay compares the requested order against a fresh ListExams before
 * writing positions, so it checks the same grouping the list shows.
 */
#include "exam/exams.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/json_read.h"
#include "base/text.h"
#include "config/zone.h"
#include "exam/participants.h"
#include "question/package.h"

namespace tavi::exam {

namespace {

// Leave-lock bounds in seconds: 0 entered means the default of 5, and an entered value is accepted
// only from 3 to 60.
constexpr int defaultLockSeconds = 5;
constexpr int minLockSeconds = 3;
constexpr int maxLockSeconds = 60;

// Ranks running before scheduled before finished; any other status gets 3, the size of the map, so
// it sorts after all three.
int statusRank(std::string_view status) {
  static const std::map<std::string_view, int> ranks = {
      {StatusRunning, 0}, {StatusScheduled, 1}, {StatusFinished, 2}};
  auto it = ranks.find(status);
  return it == ranks.end() ? static_cast<int>(ranks.size()) : it->second;
}

// Group id 0 means no group and is stored as NULL, which the "e.group_id IS NULL" filters of
// ListExams rely on.
std::optional<int64_t> groupColumn(int64_t groupId) {
  return groupId != 0 ? std::optional<int64_t>(groupId) : std::nullopt;
}

// QueryInt yields an empty optional when no row matches, which becomes a validation error with a
// message for the administrator rather than a database error.
Status checkPackage(db::Conn& tx, int64_t packageId) {
  auto found = tx.QueryInt("SELECT id FROM packages WHERE id = ?", packageId);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(InvalidExamError("Paket soal tidak ditemukan."));
  return {};
}

// Classes, then listed students (which also receive the simulation flag), then exclusions; the
// first failure is returned and the later steps are skipped.
Status setParticipants(db::Conn& tx, int64_t examId, const ExamInput& in) {
  if (auto s = setClasses(tx, examId, in.classes); !s) return s;
  if (auto s = setStudents(tx, examId, in.students, in.simulation); !s) return s;
  return setExcluded(tx, examId, in.excluded);
}

// The status an exam has at `now`: finished once its grades are locked; otherwise the first
// session (by start) that is neither closed nor over decides between running and scheduled, and
// an exam without such a session is finished.
std::string statusOf(const ExamSummary& e, int64_t now) {
  // Locked grades make the exam finished whatever its sessions say.
  if (e.gradesLockedAt != 0) return std::string(StatusFinished);
  for (const auto& s : e.sessions) {
    // Example: sessions 08:00–10:00 and 13:00–15:00 at 11:00 skip the first as over, and the
    // second decides: not started yet, so scheduled.
    if (s.closed || now >= s.endsAt) continue;
    return std::string(now >= s.startsAt ? StatusRunning : StatusScheduled);
  }
  return std::string(StatusFinished);
}

// The day an exam belongs to in the list: the day of its first session, except that a scheduled
// exam belongs to the day of its next session (yesterday's closed session no longer says when
// the students come).
std::string dayFor(const ExamSummary& e, int64_t now) {
  // An exam without sessions has no day, and ReorderDay refuses to place it.
  if (e.sessions.empty()) return "";
  if (e.status == StatusScheduled) {
    for (const auto& s : e.sessions) {
      if (!s.closed && s.startsAt > now) return dayOf(s.startsAt);
    }
  }
  // input.startsAt here is the earliest session start, which ListExams fills in before calling
  // this.
  return dayOf(e.input.startsAt);
}

// Audit details shared by create and update; "siswa" records only the count of listed students,
// while classes and exclusions are recorded in full.
audit::Details examDetail(const ExamInput& in, int lockColumn) {
  return audit::Details{{"kelas", boost::json::value_from(in.classes)},
                        {"siswa", static_cast<int64_t>(in.students.size())},
                        {"paket", in.packageId},
                        {"grup", in.groupId},
                        {"simulasi", in.simulation},
                        {"dikeluarkan", boost::json::value_from(in.excluded)},
                        {"kunci_keluar_detik", lockColumn}};
}

}  // namespace

// The value stored in lock_after_seconds: 0 when off, 5 when no value was entered, the value
// itself from 3 to 60. For example, 2 or 61 fails with the range message.
Result<int> LeaveLock::column() const {
  if (off) return 0;
  if (afterSeconds == 0) return defaultLockSeconds;
  if (afterSeconds >= minLockSeconds && afterSeconds <= maxLockSeconds) return static_cast<int>(afterSeconds);
  return Fail(
      InvalidExamError(fmt::format("Batas keluar halaman harus {}–{} detik.", minLockSeconds, maxLockSeconds)));
}

// Any stored value below 1 reads back as off, carrying the default 5 seconds, so switching the
// lock back on yields a value that column() accepts.
LeaveLock LeaveLock::FromColumn(int64_t column) {
  if (column < 1) return LeaveLock{true, defaultLockSeconds};
  return LeaveLock{false, column};
}

// The day in the configured zone as YYYY-MM-DD, so comparing the strings orders days by date, as
// sortBySchedule does.
std::string dayOf(int64_t unixMillis) { return zone::Format(unixMillis, "%Y-%m-%d"); }

// Normalizes the input in place, then validates it. withSchedule adds the session-time check,
// which only creation needs because updates do not carry a schedule.
Status cleanExam(bool withSchedule, ExamInput& in) {
  in.title = std::string(text::TrimSpace(in.title));
  in.subject = std::string(text::TrimSpace(in.subject));
  std::vector<std::string> classes;
  for (const auto& c : in.classes) {
    std::string_view t = text::TrimSpace(c);
    if (!t.empty()) classes.emplace_back(t);
  }
  // Sorting then unique drops duplicates, e.g. [" 7B", "7A", "7B"] becomes ["7A", "7B"]; blank
  // names were already skipped.
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  in.classes = std::move(classes);
  auto students = cleanStudents(in.students);
  if (!students) return Fail(students.error());
  in.students = std::move(*students);
  auto excluded = cleanStudents(in.excluded);
  if (!excluded) return Fail(excluded.error());
  in.excluded = std::move(*excluded);
  // Round-tripping through the stored form leaves in.lock valid, so later calls to column() cannot
  // fail and their value_or fallback is never used.
  auto lock = in.lock.column();
  if (!lock) return Fail(lock.error());
  in.lock = LeaveLock::FromColumn(*lock);

  // Lengths are counted in characters (runes), not bytes.
  if (in.title.empty() || text::RuneCount(in.title) > MaxExamTitleRunes) {
    return Fail(InvalidExamError("Judul ujian harus diisi (maks. 100 karakter)."));
  }
  if (in.packageId == 0) return Fail(InvalidExamError("Pilih paket soal."));
  if (in.subject.empty() || text::RuneCount(in.subject) > MaxExamSubjectRunes) {
    return Fail(InvalidExamError("Mapel harus diisi (maks. 60 karakter)."));
  }
  if (in.durationMinutes < MinDurationMinutes || in.durationMinutes > MaxDurationMinutes) {
    return Fail(InvalidExamError("Durasi harus 5–600 menit."));
  }
  if (withSchedule) {
    return checkSessionTimes(in.startsAt, in.endsAt, "Jadwal sesi tidak valid: jam selesai harus setelah jam mulai.");
  }
  return {};
}

// Refuses when any exam names this one in makeup_of, quoting the title of the lowest-id one.
Status checkNoMakeups(db::Conn& tx, int64_t examId) {
  auto title = tx.QueryText("SELECT title FROM exams WHERE makeup_of = ? ORDER BY id LIMIT 1", examId);
  if (!title) return Fail(title.error());
  if (*title) {
    return Fail(InvalidExamError(
        fmt::format("Ujian ini masih punya ujian susulan ({}). Hapus ujian susulannya dulu.", **title)));
  }
  return {};
}

// Returns the new exam id. The exam row must exist before questions, participants and the session
// can reference it, and the conflict check runs after participants are set so it sees the new
// lists. Session id 0 is passed because the single session is not inserted yet.
Result<int64_t> CreateExam(db::DB& db, std::string_view actor, int64_t now, ExamInput in) {
  if (auto s = cleanExam(true, in); !s) return Fail(s.error());
  const int lockColumn = in.lock.column().value_or(defaultLockSeconds);
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    if (auto s = checkPackage(tx, in.packageId); !s) return Fail(s.error());
    if (auto s = checkGroup(tx, in.groupId, 0); !s) return Fail(s.error());
    if (auto s = tx.Run(R"(INSERT INTO exams (title, subject, duration_minutes, shuffle_questions, shuffle_options,
                                              group_id, created_by, created_at, is_simulation, lock_after_seconds)
                           VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
                        in.title, in.subject, in.durationMinutes, in.shuffleQuestions, in.shuffleOptions,
                        groupColumn(in.groupId), actor, now, in.simulation, lockColumn);
        !s) {
      return Fail(s.error());
    }
    // Read right after the exam insert, before the session insert replaces the last insert id.
    const int64_t id = tx.LastInsertId();
    if (auto s = question::UseInExam(tx, id, in.packageId); !s) return Fail(s.error());
    if (auto s = setParticipants(tx, id, in); !s) return Fail(s.error());
    auto roomIds = checkSessionRooms(tx, in.rooms);
    if (!roomIds) return Fail(roomIds.error());
    if (auto s = checkConflict(tx, id, 0, in.startsAt, in.endsAt, *roomIds); !s) return Fail(s.error());
    if (auto s = tx.Run(R"(INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status)
                           VALUES (?, 'Sesi 1', ?, ?, 'scheduled'))",
                        id, in.startsAt, in.endsAt);
        !s) {
      return Fail(s.error());
    }
    // Now the last insert id is the new session's id.
    if (auto s = writeSessionRooms(tx, tx.LastInsertId(), in.rooms); !s) return Fail(s.error());
    audit::Details d = examDetail(in, lockColumn);
    // Only creation records the rooms, since only creation writes a session.
    d["ruang"] = SessionRoomsDetail(in.rooms);
    if (auto a = audit::Log(tx, actor, "ujian.tambah", in.title, d, now); !a) return Fail(a.error());
    return id;
  });
}

// Edits the exam but not its sessions; cleanExam(false) skips the session-time check.
Status UpdateExam(db::DB& db, std::string_view actor, int64_t examId, int64_t now, ExamInput in) {
  if (auto s = cleanExam(false, in); !s) return s;
  const int lockColumn = in.lock.column().value_or(defaultLockSeconds);
  return db.Write([&](db::Conn& tx) -> Status {
    auto row = tx.QueryRow(R"(SELECT duration_minutes, IFNULL(package_id, 0), IFNULL(group_id, 0), shuffle_questions,
                                     shuffle_options, is_simulation
                              FROM exams WHERE id = ?)",
                           examId);
    // A missing exam becomes ErrExamNotFound; any other read error passes through unchanged.
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrExamNotFound) : row.error());
    const int64_t duration = row->Int(0), packageId = row->Int(1), groupId = row->Int(2);
    const bool shuffleQuestions = row->Bool(3), shuffleOptions = row->Bool(4), simulation = row->Bool(5);
    // The current group is passed alongside the requested one.
    if (auto s = checkGroup(tx, in.groupId, groupId); !s) return s;
    auto started = examStarted(tx, examId);
    if (!started) return Fail(started.error());
    // Once any attempt exists, the package, duration, shuffling and simulation flag must equal the
    // stored values; title, subject, group, participants and the leave lock may still change.
    if (*started) {
      if (in.packageId != packageId || in.durationMinutes != duration || in.shuffleQuestions != shuffleQuestions ||
          in.shuffleOptions != shuffleOptions) {
        return Fail(Wrapf(Error(ErrExamStarted), "{}: paket soal, durasi, dan pengacakan tidak bisa diubah lagi",
                          ErrExamStarted.text));
      }
      if (in.simulation != simulation) {
        return Fail(
            Wrapf(Error(ErrExamStarted), "{}: penanda ujian simulasi tidak bisa diubah lagi", ErrExamStarted.text));
      }
    }
    // Writing duration and shuffling is harmless after a start, because the check above only lets
    // equal values through.
    if (auto s = tx.Run(R"(UPDATE exams SET title = ?, subject = ?, duration_minutes = ?, shuffle_questions = ?,
                                            shuffle_options = ?, group_id = ?, is_simulation = ?, lock_after_seconds = ?
                           WHERE id = ?)",
                        in.title, in.subject, in.durationMinutes, in.shuffleQuestions, in.shuffleOptions,
                        groupColumn(in.groupId), in.simulation, lockColumn, examId);
        !s) {
      return s;
    }
    // The package is rebound only before any start and only when it changed.
    if (!*started && in.packageId != packageId) {
      if (auto s = checkPackage(tx, in.packageId); !s) return s;
      if (auto s = question::UseInExam(tx, examId, in.packageId); !s) return s;
    }
    if (auto s = setParticipants(tx, examId, in); !s) return s;
    // New participants may now collide with what was fine before. Closed sessions take no part in
    // conflicts anywhere else, so they do not stop the exam from being edited either.
    struct Slot {
      int64_t id, startsAt, endsAt;
    };
    // All open sessions are gathered and their statement is finished inside the block before the
    // per-session room and conflict queries run.
    std::vector<Slot> slots;
    {
      auto st = tx.Prepare(R"(SELECT id, starts_at, ends_at FROM exam_sessions
                              WHERE exam_id = ? AND status <> 'closed' ORDER BY starts_at, id)",
                           examId);
      if (!st) return Fail(st.error());
      auto e = st->Each([&](const db::Stmt& r) { slots.push_back(Slot{r.Int(0), r.Int(1), r.Int(2)}); });
      if (!e) return e;
    }
    // Each remaining session is rechecked under its own id and rooms against the edited
    // participant lists.
    for (const auto& slot : slots) {
      auto rooms = sessionRoomIDs(tx, slot.id);
      if (!rooms) return Fail(rooms.error());
      if (auto s = checkConflict(tx, examId, slot.id, slot.startsAt, slot.endsAt, *rooms); !s) return s;
    }
    audit::Details d = examDetail(in, lockColumn);
    // Only updates add the duration to the audit details.
    d["durasi"] = in.durationMinutes;
    return audit::Log(tx, actor, "ujian.ubah", in.title, d, now);
  });
}

// Checks run in order: existence, then any attempt, then make-ups, each failing with its own error
// before anything is deleted.
Status DeleteExam(db::DB& db, std::string_view actor, int64_t examId, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto title = tx.QueryText("SELECT title FROM exams WHERE id = ?", examId);
    if (!title) return Fail(title.error());
    if (!*title) return Fail(ErrExamNotFound);
    auto started = examStarted(tx, examId);
    if (!started) return Fail(started.error());
    if (*started) {
      return Fail(
          Wrapf(Error(ErrExamStarted), "{}: ujian yang sudah dikerjakan tidak bisa dihapus", ErrExamStarted.text));
    }
    if (auto s = checkNoMakeups(tx, examId); !s) return s;
    // Questions, classes, listed and excluded students, sessions and their rooms go with it.
    if (auto s = tx.Run("DELETE FROM exams WHERE id = ?", examId); !s) return s;
    // The title was read before the delete, so the audit entry can still name the exam.
    return audit::Log(tx, actor, "ujian.hapus", **title, {}, now);
  });
}

// Merges the given participant numbers with those examStudentNumbersTx returns for this exam,
// cleans the union and stores it through setExcluded.
Status ExcludeStudents(db::DB& db, std::string_view actor, int64_t examId, std::span<const std::string> numbers,
                       int64_t now) {
  auto given = cleanStudents(numbers);
  if (!given) return Fail(given.error());
  // An empty selection, including one that is empty after cleaning, is rejected before any
  // transaction opens.
  if (given->empty()) return Fail(InvalidExamError("Pilih siswa yang dikeluarkan."));
  return db.Write([&](db::Conn& tx) -> Status {
    auto title = tx.QueryText("SELECT title FROM exams WHERE id = ?", examId);
    if (!title) return Fail(title.error());
    if (!*title) return Fail(ErrExamNotFound);
    auto current = examStudentNumbersTx(tx, examId);
    if (!current) return Fail(current.error());
    current->insert(current->end(), given->begin(), given->end());
    auto merged = cleanStudents(*current);
    if (!merged) return Fail(merged.error());
    if (auto s = setExcluded(tx, examId, *merged); !s) return s;
    // The audit entry lists only the numbers given in this call, not the merged set.
    return audit::Log(tx, actor, "ujian.keluarkan_siswa", **title,
                      audit::Details{{"siswa", boost::json::value_from(*given)}}, now);
  });
}

// Without a filter, ungrouped exams plus exams of unarchived groups are listed; groupId lists that
// group even if archived, and noGroupOnly lists ungrouped exams only.
Result<std::vector<ExamSummary>> ListExams(db::DB& db, int64_t now, const GroupFilter& filter) {
  auto list = db.Snapshot([&](db::Conn& c) -> Result<std::vector<ExamSummary>> {
    std::string where = "(e.group_id IS NULL OR g.archived = 0)";
    if (filter.groupId != 0) {
      where = "e.group_id = ?1";
    } else if (filter.noGroupOnly) {
      where = "e.group_id IS NULL";
    }
    // The last column counts sessions lacking a proctor: those with no rooms at all or with a room
    // whose proctor is empty. It is always 0 for instant exams.
    const std::string sql = fmt::format(R"(
      SELECT e.id, e.title, e.subject, e.duration_minutes, IFNULL(e.package_id, 0), IFNULL(e.group_id, 0),
             e.shuffle_questions, e.shuffle_options, e.is_simulation, e.lock_after_seconds,
             IFNULL(g.name, ''), IFNULL(p.name, ''),
             (SELECT COUNT(*) FROM exam_questions q WHERE q.exam_id = e.id),
             (SELECT COUNT(*) FROM attempts a WHERE a.exam_id = e.id),
             IFNULL(e.grades_locked_at, 0), e.instant, IFNULL(e.makeup_of, 0), e.day_order,
             CASE WHEN e.instant = 1 THEN 0 ELSE
               (SELECT COUNT(*) FROM exam_sessions s WHERE s.exam_id = e.id
                  AND (NOT EXISTS (SELECT 1 FROM session_rooms r WHERE r.session_id = s.id)
                       OR EXISTS (SELECT 1 FROM session_rooms r WHERE r.session_id = s.id AND r.proctor = '')))
             END
      FROM exams e
      LEFT JOIN exam_groups g ON g.id = e.group_id
      LEFT JOIN packages p ON p.id = e.package_id
      WHERE {} ORDER BY e.id)",
                                        where);
    // The ?1 placeholder exists only in the group filter, so only that branch binds a parameter.
    auto st = filter.groupId != 0 ? c.Prepare(sql, filter.groupId) : c.Prepare(sql);
    if (!st) return Fail(st.error());
    std::vector<ExamSummary> out;
    auto s = st->Each([&](const db::Stmt& r) {
      ExamSummary e;
      e.id = r.Int(0);
      e.input.title = r.Text(1);
      e.input.subject = r.Text(2);
      e.input.durationMinutes = r.Int(3);
      e.input.packageId = r.Int(4);
      e.input.groupId = r.Int(5);
      e.input.shuffleQuestions = r.Bool(6);
      e.input.shuffleOptions = r.Bool(7);
      e.input.simulation = r.Bool(8);
      e.input.lock = LeaveLock::FromColumn(r.Int(9));
      e.groupName = r.Text(10);
      e.packageName = r.Text(11);
      e.questions = r.Int(12);
      e.attempts = r.Int(13);
      e.gradesLockedAt = r.Int(14);
      e.instant = r.Bool(15);
      e.makeupOf = r.Int(16);
      e.dayOrder = r.Int(17);
      e.noProctorSessions = r.Int(18);
      out.push_back(std::move(e));
    });
    if (!s) return Fail(s.error());

    // One bulk query per related table, gathered into maps keyed by exam id, avoids a query per
    // exam.
    std::map<int64_t, std::vector<std::string>> classes;
    auto cl = c.Prepare("SELECT exam_id, class_name FROM exam_classes ORDER BY exam_id, class_name");
    if (!cl) return Fail(cl.error());
    if (auto e = cl->Each([&](const db::Stmt& r) { classes[r.Int(0)].push_back(r.Text(1)); }); !e) return Fail(e.error());
    auto students = examStudentNumbers(c, "exam_students");
    if (!students) return Fail(students.error());
    auto excluded = examStudentNumbers(c, "exam_excluded");
    if (!excluded) return Fail(excluded.error());
    auto briefs = sessionBriefs(c);
    if (!briefs) return Fail(briefs.error());
    for (auto& e : out) {
      // Each map entry is moved out, since each exam id appears once and the maps are dropped
      // afterwards.
      if (auto it = classes.find(e.id); it != classes.end()) e.input.classes = std::move(it->second);
      if (auto it = students->find(e.id); it != students->end()) e.input.students = std::move(it->second);
      if (auto it = excluded->find(e.id); it != excluded->end()) e.input.excluded = std::move(it->second);
      if (auto it = briefs->find(e.id); it != briefs->end()) e.sessions = std::move(it->second);
    }
    return out;
  });
  if (!list) return list;
  for (auto& e : *list) {
    for (const auto& s : e.sessions) {
      // startsAt becomes the earliest session start, with 0 meaning unset, and endsAt the latest
      // end. Sessions 09:00–11:00 and 13:00–15:00 give 09:00 and 15:00.
      if (e.input.startsAt == 0 || s.startsAt < e.input.startsAt) e.input.startsAt = s.startsAt;
      e.input.endsAt = std::max(e.input.endsAt, s.endsAt);
    }
    // Status is computed before day because dayFor reads it.
    e.status = statusOf(e, now);
    e.day = dayFor(e, now);
  }
  sortBySchedule(*list);
  return list;
}

// Running exams first, then scheduled, then finished, then any other status. Finished exams run
// newest end first; the others sort by day, manual position, then soonest end for running or
// earliest start for scheduled, with id as the last tie-break.
void sortBySchedule(std::vector<ExamSummary>& list) {
  std::stable_sort(list.begin(), list.end(), [](const ExamSummary& a, const ExamSummary& b) {
    const int ra = statusRank(a.status), rb = statusRank(b.status);
    if (ra != rb) return ra < rb;
    if (a.status == StatusFinished) {
      if (a.input.endsAt != b.input.endsAt) return a.input.endsAt > b.input.endsAt;
      return a.id < b.id;
    }
    if (a.day != b.day) return a.day < b.day;
    // An exam without a manual place comes after every exam that has one.
    const int64_t oa = a.dayOrder > 0 ? a.dayOrder : std::numeric_limits<int64_t>::max();
    const int64_t ob = b.dayOrder > 0 ? b.dayOrder : std::numeric_limits<int64_t>::max();
    if (oa != ob) return oa < ob;
    if (a.status == StatusRunning) {
      if (a.input.endsAt != b.input.endsAt) return a.input.endsAt < b.input.endsAt;
    } else if (a.input.startsAt != b.input.startsAt) {
      return a.input.startsAt < b.input.startsAt;
    }
    return a.id < b.id;
  });
}

// ids must be the complete new order for one day's group of same-status exams; anything that no
// longer matches the current list fails with ErrDayChanged. Fewer than two ids gives nothing to
// order.
Status ReorderDay(db::DB& db, std::string_view actor, std::span<const int64_t> ids, int64_t now) {
  if (ids.size() < 2) return Fail(ErrDayChanged);
  auto list = ListExams(db, now, GroupFilter{});
  if (!list) return Fail(list.error());
  std::map<int64_t, const ExamSummary*> byId;
  for (const auto& e : *list) byId[e.id] = &e;
  auto first = byId.find(ids[0]);
  // The first id fixes the group: its status and day, which must be unfinished and non-empty.
  if (first == byId.end() || first->second->status == StatusFinished || first->second->day.empty()) {
    return Fail(ErrDayChanged);
  }
  const std::string status = first->second->status, day = first->second->day;
  std::set<int64_t> named;
  std::vector<std::string> titles;
  for (int64_t id : ids) {
    auto it = byId.find(id);
    // Each id must exist, appear once and share that status and day; named.insert reports
    // duplicates.
    if (it == byId.end() || !named.insert(id).second || it->second->status != status || it->second->day != day) {
      return Fail(ErrDayChanged);
    }
    titles.push_back(it->second->input.title);
  }
  // An exam added to that day meanwhile would otherwise land in a place nobody chose.
  for (const auto& e : *list) {
    if (e.status == status && e.day == day && !named.contains(e.id)) return Fail(ErrDayChanged);
  }
  return db.Write([&](db::Conn& tx) -> Status {
    for (size_t i = 0; i < ids.size(); ++i) {
      // Positions start at 1, because 0 means no manual place in sortBySchedule.
      if (auto s = tx.Run("UPDATE exams SET day_order = ? WHERE id = ?", static_cast<int64_t>(i + 1), ids[i]); !s) {
        return s;
      }
    }
    return audit::Log(tx, actor, "ujian.urutan", fmt::format("{} ({} ujian)", day, ids.size()),
                      audit::Details{{"urutan", boost::json::value_from(titles)}}, now);
  });
}

// Returns nullopt for a non-object body or when any field reader, or ParseSessionRooms, returns
// false.
std::optional<ExamInput> ParseExamInput(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  json::Fields f(body.as_object());
  ExamInput in;
  if (!f.Str("title", in.title) || !f.Str("subject", in.subject) || !f.Int("duration_minutes", in.durationMinutes) ||
      !f.Int("package_id", in.packageId) || !f.Int("group_id", in.groupId) ||
      !f.Bool("shuffle_questions", in.shuffleQuestions) || !f.Bool("shuffle_options", in.shuffleOptions) ||
      !f.Bool("simulation", in.simulation) || !f.StrList("classes", in.classes) ||
      !f.StrList("students", in.students) || !f.StrList("excluded", in.excluded) || !f.Bool("lock_off", in.lock.off) ||
      !f.Int("lock_after_seconds", in.lock.afterSeconds) || !f.Int("starts_at", in.startsAt) ||
      !f.Int("ends_at", in.endsAt) || !ParseSessionRooms(f.Get("rooms"), in.rooms)) {
    return std::nullopt;
  }
  return in;
}

namespace {

void writeStrings(JsonWriter& w, std::span<const std::string> list) {
  w.beginArray();
  for (const auto& s : list) w.value(s);
  w.endArray();
}

}  // namespace

// Writes the input fields first, then the derived ones. An off lock is written as lock_off with
// the 5 seconds FromColumn gave it.
void WriteExamSummaries(JsonWriter& w, std::span<const ExamSummary> list) {
  w.beginArray();
  for (const auto& e : list) {
    const ExamInput& in = e.input;
    w.beginObject();
    w.field("title", in.title);
    w.field("subject", in.subject);
    w.field("duration_minutes", in.durationMinutes);
    w.field("package_id", in.packageId);
    w.field("group_id", in.groupId);
    w.field("shuffle_questions", in.shuffleQuestions);
    w.field("shuffle_options", in.shuffleOptions);
    w.field("simulation", in.simulation);
    w.key("classes");
    writeStrings(w, in.classes);
    w.key("students");
    writeStrings(w, in.students);
    w.key("excluded");
    writeStrings(w, in.excluded);
    w.field("lock_off", in.lock.off);
    w.field("lock_after_seconds", in.lock.afterSeconds);
    w.field("starts_at", in.startsAt);
    w.field("ends_at", in.endsAt);
    w.field("id", e.id);
    w.field("group_name", e.groupName);
    w.field("package_name", e.packageName);
    w.field("questions", e.questions);
    w.field("attempts", e.attempts);
    w.field("status", e.status);
    w.field("grades_locked_at", e.gradesLockedAt);
    w.field("instant", e.instant);
    w.field("makeup_of", e.makeupOf);
    w.field("no_proctor_sessions", e.noProctorSessions);
    w.field("day_order", e.dayOrder);
    w.field("day", e.day);
    w.key("sessions");
    WriteSessionBriefs(w, e.sessions);
    w.endObject();
  }
  w.endArray();
}

}  // namespace tavi::exam
