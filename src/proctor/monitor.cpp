/*
 * Builds the live monitor's data from read snapshots, with presence passed in as a ready map of
 * beats. listStudents runs one query per call. The query picks each active student's latest
 * attempt under a filter the caller supplies, adds counts and login state, and merges in the
 * beats. MonitorGroups picks the sessions to watch and works out which rooms each session is
 * "home" for from the exam's session slots. It then lists each session's students with a filter
 * built only from ids. Summarize reuses MonitorGroups to count each student once into per-room and
 * overall counters, filterSummary narrows that to a caller's rooms, and LiveCache shares one
 * computed summary between callers for up to MaxAgeMillis.
 */
#include "proctor/monitor.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/core.h>

#include "exam/participants.h"

namespace tavi::proctor {

// Writes the public fields only; studentId stays out because it is only used to look up the
// student's beat.
void StudentRow::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("attempt_id", attemptId)
      .field("participant_no", participantNo)
      .field("name", name)
      .field("class_name", className)
      .field("room_name", roomName)
      .field("logged_in", loggedIn)
      .field("session_version", sessionVersion)
      .field("attempt_status", attemptStatus)
      .field("ends_at", endsAt)
      .field("answered", answered)
      .field("question_count", questionCount)
      .field("violations", violations)
      .field("locked", locked)
      .field("merges_pending", mergesPending)
      .field("room_id", roomId)
      .field("exam_locked", examLocked)
      .field("online", online)
      .field("last_seen_at", lastSeenAt)
      .field("pending", pending)
      .endObject();
}

// Students are written in the order listStudents returned them, which is by participant number.
void MonitorGroup::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("session_id", sessionId)
      .field("exam_id", examId)
      .field("exam_title", examTitle)
      .field("subject", subject)
      .field("session_name", sessionName)
      .field("starts_at", startsAt)
      .field("ends_at", endsAt)
      .field("running", running)
      .field("simulation", simulation)
      .field("has_later_session", hasLaterSession)
      .key("students")
      .beginArray();
  for (const auto& s : students) s.WriteJSON(w);
  w.endArray().endObject();
}

void RoomSummary::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("room_id", roomId)
      .field("room_name", roomName)
      .field("total", total)
      .field("present", present)
      .field("working", working)
      .field("finished", finished)
      .field("problem", problem)
      .field("absent", absent)
      .field("unsynced", unsynced)
      .field("late", late)
      .endObject();
}

// Only the counters are summed; roomId and roomName stay the receiver's, so adding rooms into
// `all` keeps its own name.
void RoomSummary::Add(const RoomSummary& o) {
  total += o.total;
  present += o.present;
  working += o.working;
  finished += o.finished;
  problem += o.problem;
  absent += o.absent;
  unsynced += o.unsynced;
  late += o.late;
}

void LiveSummary::WriteJSON(JsonWriter& w) const {
  w.beginObject().field("at", at).key("all");
  all.WriteJSON(w);
  w.key("rooms").beginArray();
  for (const auto& r : rooms) r.WriteJSON(w);
  w.endArray().field("no_assignment", noAssignment).endObject();
}

// The filters are pasted into the SQL text and "1" stands for an empty one, so every row passes.
// The latest attempt is ordered by started_at, then id, so two attempts with the same start
// resolve to the higher id. The answered count skips answers stored as the text 'null'. The locked
// flag is only true while the attempt is in progress.
Result<std::vector<StudentRow>> listStudents(db::Conn& c, const Beats& beats, int64_t now,
                                             std::string_view attemptFilter, std::string_view studentFilter) {
  // The latest attempt among those the filter keeps; the room recorded on it wins over the
  // student's current room, so a student moved mid-exam stays where they started.
  const std::string sql = fmt::format(
      R"(SELECT s.id, s.participant_no, s.name, s.class_name, s.session_version,
                COALESCE(a.id, 0), COALESCE(a.status, ''), COALESCE(a.ends_at, 0),
                a.locked_at IS NOT NULL AND a.status = 'in_progress',
                COALESCE(ar.id, sr.id, 0), COALESCE(ar.name, sr.name, ''),
                (SELECT COUNT(*) FROM answers n WHERE n.attempt_id = a.id AND n.value != 'null'),
                (SELECT COUNT(*) FROM exam_questions eq WHERE eq.exam_id = a.exam_id),
                (SELECT COUNT(*) FROM violations v WHERE v.attempt_id = a.id),
                (SELECT COUNT(DISTINCT pm.question_id) FROM pending_merges pm
                 WHERE pm.attempt_id = a.id AND pm.late = 0 AND pm.decision IS NULL),
                COALESCE(e.grades_locked_at IS NOT NULL, 0),
                EXISTS (SELECT 1 FROM student_sessions ss
                        WHERE ss.student_id = s.id AND ss.revoked_at IS NULL AND ss.expires_at > ?1
                          AND ss.session_version = s.session_version)
         FROM students s
         LEFT JOIN attempts a ON a.id = (SELECT x.id FROM attempts x WHERE x.student_id = s.id AND ({})
                                         ORDER BY x.started_at DESC, x.id DESC LIMIT 1)
         LEFT JOIN rooms ar ON ar.id = a.room_id
         LEFT JOIN rooms sr ON sr.id = s.room_id
         LEFT JOIN exams e ON e.id = a.exam_id
         WHERE s.active = 1 AND ({})
         ORDER BY s.participant_no)",
      attemptFilter.empty() ? "1" : attemptFilter, studentFilter.empty() ? "1" : studentFilter);
  // The only bound value is `now` as ?1, compared with the login sessions' expiry; both filters
  // are already part of the text.
  auto st = c.Prepare(sql, now);
  if (!st) return Fail(st.error());
  std::vector<StudentRow> out;
  auto each = st->Each([&](const db::Stmt& r) {
    StudentRow row;
    row.studentId = r.Int(0);
    row.participantNo = r.Text(1);
    row.name = r.Text(2);
    row.className = r.Text(3);
    row.sessionVersion = r.Int(4);
    row.attemptId = r.Int(5);
    row.attemptStatus = r.Text(6);
    row.endsAt = r.Int(7);
    row.locked = r.Bool(8);
    row.roomId = r.Int(9);
    row.roomName = r.Text(10);
    row.answered = r.Int(11);
    row.questionCount = r.Int(12);
    row.violations = r.Int(13);
    row.mergesPending = r.Int(14);
    row.examLocked = r.Bool(15);
    row.loggedIn = r.Bool(16);
    // A student with no beat keeps online false, lastSeenAt 0 and pending 0; an offline beat's
    // pending count is dropped so a stale number is not shown.
    if (auto it = beats.find(row.studentId); it != beats.end()) {
      row.lastSeenAt = it->second.at;
      row.online = IsOnline(it->second, now);
      row.pending = row.online ? it->second.pending : 0;
    }
    out.push_back(std::move(row));
  });
  if (!each) return Fail(each.error());
  return out;
}

namespace {

// The condition keeping the rows of a scope's rooms: the attempt's room, else the student's, as
// the rows show it ("" for every room; room ids are ours).
std::string scopeSQL(const exam::RoomScope* scope) {
  // No scope, or an all-rooms scope, gives "" (no condition); an empty room list gives "0", which
  // keeps no row. For example, rooms {3, 7} give "COALESCE(ar.id, sr.id, 0) IN (3, 7)".
  if (scope == nullptr || scope->all) return "";
  if (scope->rooms.empty()) return "0";
  std::string in;
  for (int64_t room : scope->rooms) {
    if (!in.empty()) in += ", ";
    in += std::to_string(room);
  }
  return "COALESCE(ar.id, sr.id, 0) IN (" + in + ")";
}

// An empty side means no condition, so the other side is returned as is. ("A", "B") gives "(A) AND
// (B)"; the parentheses stop an OR inside one side from spreading across the AND.
std::string bothOf(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return "(" + a + ") AND (" + b + ")";
}

}  // namespace

Result<std::vector<StudentRow>> ListStudents(db::DB& db, const Beats& beats, int64_t now,
                                             const exam::RoomScope* scope) {
  // With no attempt filter, an attempt of any exam can be the student's latest.
  return db.Snapshot([&](db::Conn& c) { return listStudents(c, beats, now, "", scopeSQL(scope)); });
}

// `where` maps a session id to its exam and its index in that exam's slots. This lets the room
// query, which returns session ids, fill the right slot. A session with no session_rooms rows
// keeps an empty set, which hasRoom reads as every room.
Result<std::map<int64_t, std::vector<sessionSlot>>> examSlots(db::Conn& c, std::span<const MonitorGroup> groups) {
  std::map<int64_t, std::vector<sessionSlot>> out;
  std::unordered_map<int64_t, std::pair<int64_t, size_t>> where;  // session -> (exam, index)
  for (const auto& g : groups) {
    // Several watched groups can be sessions of one exam; its slots are read once.
    if (out.contains(g.examId)) continue;
    auto& slots = out[g.examId];
    auto st = c.Prepare(R"(SELECT id, starts_at, ends_at, status = 'closed' FROM exam_sessions
                           WHERE exam_id = ? ORDER BY starts_at, id)",
                        g.examId);
    if (!st) return Fail(st.error());
    auto each = st->Each([&](const db::Stmt& r) {
      slots.push_back(sessionSlot{r.Int(0), r.Int(1), r.Int(2), r.Bool(3), {}});
      where[r.Int(0)] = {g.examId, slots.size() - 1};
    });
    if (!each) return Fail(each.error());
    auto rooms = c.Prepare(R"(SELECT sr.session_id, sr.room_id FROM session_rooms sr
                              JOIN exam_sessions es ON es.id = sr.session_id WHERE es.exam_id = ?)",
                           g.examId);
    if (!rooms) return Fail(rooms.error());
    each = rooms->Each([&](const db::Stmt& r) {
      auto it = where.find(r.Int(0));
      if (it != where.end()) out[it->second.first][it->second.second].rooms.insert(r.Int(1));
    });
    if (!each) return Fail(each.error());
  }
  return out;
}

Result<std::vector<int64_t>> allRoomIDs(db::Conn& c) {
  auto st = c.Prepare("SELECT id FROM rooms ORDER BY id");
  if (!st) return Fail(st.error());
  std::vector<int64_t> ids;
  if (auto s = st->Each([&](const db::Stmt& r) { ids.push_back(r.Int(0)); }); !s) return Fail(s.error());
  return ids;
}

// Example with morning (08–10) and afternoon (13–15) sessions, both covering room 1. At 09:00 the
// morning session is running. At 11:00 the afternoon one is still to come, so the result is 0. At
// 16:00 the reverse scan returns the afternoon session, the last one that has started. The last
// loop does not check `closed`, so a closed session that has started can still be home. For room
// 0, hasRoom is true only for a slot with an empty room set, unless a set holds 0.
int64_t homeSession(std::span<const sessionSlot> slots, int64_t room, int64_t now) {
  for (const auto& s : slots) {
    if (s.hasRoom(room) && s.running(now)) return s.id;
  }
  // Students of a room whose later session is still to come belong to that one, not to a past one.
  for (const auto& s : slots) {
    if (s.hasRoom(room) && s.later(now)) return 0;
  }
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (it->hasRoom(room) && it->start <= now) return it->id;
  }
  return 0;
}

std::string homeRoomsSQL(std::span<const sessionSlot> slots, int64_t sessionId, std::span<const int64_t> roomIds,
                         int64_t now) {
  std::string in;
  for (int64_t room : roomIds) {
    if (homeSession(slots, room, now) != sessionId) continue;
    if (!in.empty()) in += ", ";
    in += std::to_string(room);
  }
  std::vector<std::string> parts;
  if (!in.empty()) parts.push_back("s.room_id IN (" + in + ")");
  if (homeSession(slots, 0, now) == sessionId) parts.emplace_back("s.room_id IS NULL");
  if (parts.empty()) return "";
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " OR ";
    out += parts[i];
  }
  return out + ")";
}

// ?1 is now and ?2 the watch window. A session is kept when it has started and is either open and
// not yet over, ended within the window, or still has an attempt in progress. The sort puts
// running sessions first.
Result<std::vector<MonitorGroup>> MonitorGroups(db::Conn& c, const Beats& beats, int64_t now,
                                                const exam::RoomScope* scope) {
  auto st = c.Prepare(R"(SELECT es.id, es.exam_id, e.title, e.subject, es.name, es.starts_at, es.ends_at,
                                es.status != 'closed' AND es.starts_at <= ?1 AND ?1 < es.ends_at AS running,
                                e.is_simulation
                         FROM exam_sessions es JOIN exams e ON e.id = es.exam_id
                         WHERE e.instant = 0 AND es.starts_at <= ?1
                           AND ((es.status != 'closed' AND es.ends_at > ?1)
                                OR es.ends_at > ?1 - ?2
                                OR EXISTS (SELECT 1 FROM attempts a WHERE a.session_id = es.id AND a.status = 'in_progress'))
                         ORDER BY running DESC, es.starts_at, es.id)",
                      now, WatchAfterEndMillis);
  if (!st) return Fail(st.error());
  std::vector<MonitorGroup> groups;
  auto each = st->Each([&](const db::Stmt& r) {
    MonitorGroup g;
    g.sessionId = r.Int(0);
    g.examId = r.Int(1);
    g.examTitle = r.Text(2);
    g.subject = r.Text(3);
    g.sessionName = r.Text(4);
    g.startsAt = r.Int(5);
    g.endsAt = r.Int(6);
    g.running = r.Bool(7);
    g.simulation = r.Bool(8);
    groups.push_back(std::move(g));
  });
  if (!each) return Fail(each.error());
  // With nothing to watch, the slot and room reads are skipped.
  if (groups.empty()) return groups;

  auto slots = examSlots(c, groups);
  if (!slots) return Fail(slots.error());
  auto rooms = allRoomIDs(c);
  if (!rooms) return Fail(rooms.error());

  // hasLaterSession is set when another session of the same exam is still to come and shares a
  // room. An empty room set on either side counts as sharing. If the group's own slot is not
  // found, the flag stays false.
  for (auto& g : groups) {
    const auto& mine = (*slots)[g.examId];
    const auto self = std::find_if(mine.begin(), mine.end(), [&](const sessionSlot& s) { return s.id == g.sessionId; });
    for (const auto& other : mine) {
      if (other.id == g.sessionId || !other.later(now) || self == mine.end()) continue;
      const bool shares = other.rooms.empty() || self->rooms.empty() ||
                          std::any_of(other.rooms.begin(), other.rooms.end(),
                                      [&](int64_t room) { return self->rooms.contains(room); });
      if (shares) {
        g.hasLaterSession = true;
        break;
      }
    }
    // Ids of our own rows, never request text.
    const std::string session = std::to_string(g.sessionId);
    const std::string examId = std::to_string(g.examId);
    // A student belongs to this group if they have an attempt in this session. They also belong if
    // they are a participant of the exam, have no attempt of it at all, and their current room has
    // this session as home. The attempt filter then makes this session's attempt the one shown as
    // latest.
    const std::string withAttempt =
        "EXISTS (SELECT 1 FROM attempts y WHERE y.student_id = s.id AND y.session_id = " + session + ")";
    std::string studentFilter = withAttempt;
    const std::string home = homeRoomsSQL(mine, g.sessionId, *rooms, now);
    if (!home.empty()) {
      studentFilter = withAttempt + " OR (" + exam::participantCondition(examId, "s") +
                      " AND NOT EXISTS (SELECT 1 FROM attempts z WHERE z.student_id = s.id AND z.exam_id = " + examId +
                      ") AND " + home + ")";
    }
    auto rows = listStudents(c, beats, now, "x.session_id = " + session, bothOf(studentFilter, scopeSQL(scope)));
    if (!rows) return Fail(rows.error());
    g.students = std::move(*rows);
  }
  return groups;
}

Result<std::vector<MonitorGroup>> MonitorGroups(db::DB& db, const Beats& beats, int64_t now,
                                                const exam::RoomScope* scope) {
  // All groups are listed on the one connection that Snapshot hands to the callback.
  return db.Snapshot([&](db::Conn& c) { return MonitorGroups(c, beats, now, scope); });
}

// Rooms are kept in name order, and roomAt maps a room id to its index there. Counters are then
// filled per student from the monitor groups.
Result<LiveSummary> Summarize(db::DB& db, const Beats& beats, int64_t now) {
  return db.Snapshot([&](db::Conn& c) -> Result<LiveSummary> {
    LiveSummary out;
    out.at = now;
    out.all.roomName = AllRoomsName;
    std::unordered_map<int64_t, size_t> roomAt;
    auto rooms = c.Prepare("SELECT id, name FROM rooms ORDER BY name, id");
    if (!rooms) return Fail(rooms.error());
    auto each = rooms->Each([&](const db::Stmt& r) {
      RoomSummary s;
      s.roomId = r.Int(0);
      s.roomName = r.Text(1);
      roomAt[s.roomId] = out.rooms.size();
      out.rooms.push_back(std::move(s));
    });
    if (!each) return Fail(each.error());

    // Questions with a late answer waiting, per attempt: late log rows and old-device late rows.
    std::unordered_map<int64_t, int64_t> late;
    // UNION ALL followed by COUNT(DISTINCT) counts a question once even when it sits in both
    // sources. For example, question 4 in late_pending and in an undecided late merge, plus
    // question 6 in late_pending only, gives 2.
    auto lates = c.Prepare(R"(SELECT attempt_id, COUNT(DISTINCT question_id) FROM (
                                SELECT attempt_id, question_id FROM late_pending
                                UNION ALL
                                SELECT attempt_id, question_id FROM pending_merges WHERE late = 1 AND decision IS NULL)
                              GROUP BY attempt_id)");
    if (!lates) return Fail(lates.error());
    each = lates->Each([&](const db::Stmt& r) { late[r.Int(0)] = r.Int(1); });
    if (!each) return Fail(each.error());

    auto groups = MonitorGroups(c, beats, now);
    if (!groups) return Fail(groups.error());
    // A student can appear under several groups; only the first counts. Groups come running first,
    // so a running session takes the student.
    std::unordered_set<std::string> counted;
    for (const auto& g : *groups) {
      for (const auto& row : g.students) {
        if (!counted.insert(row.participantNo).second) continue;
        RoomSummary d;
        d.total = 1;
        // An exam with locked grades takes no late answers: the late list leaves them out, and so
        // does the count that leads to it.
        if (row.attemptId != 0 && !row.examLocked) {
          if (auto it = late.find(row.attemptId); it != late.end()) d.late = it->second;
        }
        if (row.online) d.present = 1;
        // Finished or timed-out attempts count as finished. In progress counts as working, plus a
        // problem when offline or locked, plus unsynced when online with unsent answers. With no
        // attempt and offline, the student is absent; online with no attempt adds only to total
        // and present.
        if (row.attemptStatus == "finished" || row.attemptStatus == "timed_out") {
          d.finished = 1;
        } else if (row.attemptStatus == "in_progress") {
          d.working = 1;
          if (!row.online || row.locked) d.problem = 1;
          if (row.online && row.pending > 0) d.unsynced = 1;
        } else if (row.attemptStatus.empty() && !row.online) {
          d.absent = 1;
        }
        out.all.Add(d);
        // A row whose room id is 0 or not in the room list adds to `all` only.
        if (auto it = roomAt.find(row.roomId); it != roomAt.end()) out.rooms[it->second].Add(d);
      }
    }
    return out;
  });
}

// `all` is re-summed from the allowed rooms, so students counted in no room drop out of it.
// noAssignment reports whether the scope has no rooms.
LiveSummary filterSummary(const exam::RoomScope& scope, const LiveSummary& s) {
  if (scope.all) return s;
  LiveSummary out;
  out.at = s.at;
  out.all.roomId = s.all.roomId;
  out.all.roomName = s.all.roomName;
  for (const auto& r : s.rooms) {
    if (!scope.allows(r.roomId)) continue;
    out.all.Add(r);
    out.rooms.push_back(r);
  }
  out.noAssignment = scope.empty();
  return out;
}

// The compute step runs under the lock, so a burst of callers yields one computation. For example,
// computed at 10000: a call at 11999 gets the cache, a call at 12000 recomputes. A failure leaves
// last_ and computedAt_ unchanged, so the next call tries again, and it still adds to
// computations_.
Result<LiveSummary> LiveCache::Get(int64_t now, const std::function<Result<LiveSummary>()>& compute) {
  std::lock_guard lock(mu_);
  if (has_ && now - computedAt_ < MaxAgeMillis) return last_;
  ++computations_;
  auto fresh = compute();
  if (!fresh) return fresh;
  last_ = *fresh;
  computedAt_ = now;
  has_ = true;
  return fresh;
}

// Read under the mutex because Get writes the counter under it.
int64_t LiveCache::Computations() const {
  std::lock_guard lock(mu_);
  return computations_;
}

}  // namespace tavi::proctor
