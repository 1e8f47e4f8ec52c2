// What proctors see: online state from presence, the sessions worth watching with their students,
// and the room summary as a proctor's scope shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proctor/fixture.h"
#include "proctor/monitor.h"

namespace tavi::proctor {
namespace {

// Fixture with helpers over ProctorTest that run the monitor queries on its database. A failed
// result is recorded as a test failure and replaced by an empty value, so callers can still
// compare sizes and index rows without crashing.
class MonitorTest : public ProctorTest {
 protected:
  // The default empty Beats means no student has sent a heartbeat, so nobody counts as online.
  std::vector<MonitorGroup> groups(int64_t now, const Beats& beats = {}) {
    auto g = MonitorGroups(*db_, beats, now);
    EXPECT_TRUE(g.has_value()) << g.error().text();
    return g.value_or(std::vector<MonitorGroup>{});
  }
  // Participant numbers in the order the group lists its students, so whole vectors can be
  // compared.
  static std::vector<std::string> numbers(const MonitorGroup& g) {
    std::vector<std::string> out;
    for (const auto& s : g.students) out.push_back(s.participantNo);
    return out;
  }
  LiveSummary summary(int64_t now, const Beats& beats = {}) {
    auto s = Summarize(*db_, beats, now);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s.value_or(LiveSummary{});
  }
};

// Online means the last heartbeat is at most 90 000 ms old. A pending count is reported only while
// the student is online.
TEST_F(MonitorTest, OnlineForNinetySecondsAndPendingOnlyWhileOnline) {
  const int64_t now = day + 8 * Hour;
  const int64_t ani = newStudent("1001", lab1), budi = newStudent("1002", lab1), cici = newStudent("1003", lab1);
  Presence p;
  // Exactly 90 000 ms before now is the boundary, and it still counts as online.
  p.Heartbeat(ani, 4, now - 90'000);
  // One millisecond older is offline, and its 4 pending answers are reported as 0.
  p.Heartbeat(budi, 4, now - 90'001);
  p.Heartbeat(cici, -3, now);
  EXPECT_EQ(p.Snapshot()[cici].pending, 0) << "a negative count is stored as 0";

  // The rows come back in participant-number order, which is what the want table is indexed by.
  auto rows = ListStudents(*db_, p.Snapshot(), now);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  struct Want {
    bool online;
    int64_t pending, lastSeen;
  } want[] = {{true, 4, now - 90'000}, {false, 0, now - 90'001}, {true, 0, now}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE((*rows)[i].participantNo);
    EXPECT_EQ((*rows)[i].online, want[i].online);
    EXPECT_EQ((*rows)[i].pending, want[i].pending);
    EXPECT_EQ((*rows)[i].lastSeenAt, want[i].lastSeen);
  }
}

TEST_F(MonitorTest, RowsShowTheLatestAttemptWithItsRoomProgressAndLogin) {
  const int64_t now = day + 8 * Hour;
  const int64_t exam = newExam("IPA", 3);
  const int64_t s = newSession(exam, day + 7 * Hour, day + 10 * Hour);
  // Moved to Lab 2 after starting in Lab 1: the row stays with Lab 1 until the attempt ends.
  const int64_t ani = newStudent("1001", lab2);
  // The attempt records Lab 1 while the student's current room is Lab 2. The row must follow the
  // attempt.
  const int64_t a = newAttempt(ani, exam, s, "in_progress", now + Hour, lab1);
  // Any locked_at value makes the row report locked.
  exec("UPDATE attempts SET locked_at = ? WHERE id = ?", now, a);
  const int64_t q = count("SELECT MIN(question_id) FROM exam_questions");
  // An answer holding a value counts as answered. The 'null' answer on the next question does not,
  // which gives answered 1 out of 3.
  exec("INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at) VALUES (?, ?, '\"x\"', 1, 1, 0)",
       a, q);
  exec("INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at) VALUES (?, ?, 'null', 2, 2, 0)",
       a, q + 1);
  exec("INSERT INTO violations (attempt_id, kind, duration_ms, created_at) VALUES (?, 'keluar_halaman', 9000, 0)", a);
  // Three waiting merges on two questions give mergesPending 2, so merges count per question, not
  // per row.
  exec(R"(INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at)
          VALUES (?1, ?2, '"a"', 1, 1, 0), (?1, ?2, '"b"', 2, 1, 0), (?1, ?2 + 1, '"c"', 3, 1, 0))",
       a, q);
  // Sessions: an old version, an expired one, then the current one.
  exec("UPDATE students SET session_version = 2 WHERE id = ?", ani);
  // Session 'a' has not expired, but it carries version 1 while the student is now at version 2,
  // so it is stale.
  exec("INSERT INTO student_sessions (token_hash, student_id, created_at, expires_at, session_version) VALUES ('a', ?, 0, ?, 1)",
       ani, now + Hour);
  // Session 'b' has the current version but expires_at equals now, so expiry at now already counts
  // as expired.
  exec("INSERT INTO student_sessions (token_hash, student_id, created_at, expires_at, session_version) VALUES ('b', ?, 0, ?, 2)",
       ani, now);
  // Room 0 means no room: the row shows room 0, an empty name and an empty status.
  const int64_t budi = newStudent("1002", 0);

  auto rows = ListStudents(*db_, {}, now);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  const StudentRow& r = (*rows)[0];
  EXPECT_EQ(r.attemptId, a);
  EXPECT_EQ(r.roomId, lab1);
  EXPECT_EQ(r.roomName, "Lab 1");
  EXPECT_EQ(r.attemptStatus, "in_progress");
  EXPECT_EQ(r.answered, 1);
  EXPECT_EQ(r.questionCount, 3);
  EXPECT_EQ(r.violations, 1);
  EXPECT_TRUE(r.locked);
  EXPECT_EQ(r.mergesPending, 2);
  EXPECT_FALSE(r.loggedIn) << "neither the stale nor the expired session counts";
  // One millisecond past now is enough for a current-version session to count as logged in.
  exec("INSERT INTO student_sessions (token_hash, student_id, created_at, expires_at, session_version) VALUES ('c', ?, 0, ?, 2)",
       ani, now + 1);
  // This is a fresh query, because the earlier rows were read before session 'c' existed.
  EXPECT_TRUE((*ListStudents(*db_, {}, now))[0].loggedIn);

  EXPECT_EQ((*rows)[1].studentId, budi);
  EXPECT_EQ((*rows)[1].roomId, 0);
  EXPECT_EQ((*rows)[1].roomName, "");
  EXPECT_EQ((*rows)[1].attemptStatus, "");

  // A proctor's scope keeps the rows of its rooms as they are shown: Ani stays with Lab 1.
  const exam::RoomScope lab1Only{false, {lab1}}, lab2Only{false, {lab2}}, none{};
  // Collects the student ids a scope keeps, so each scope can be checked by id alone.
  const auto ids = [&](const exam::RoomScope& scope) {
    std::vector<int64_t> out;
    const auto rows = ListStudents(*db_, {}, now, &scope);
    for (const auto& row : *rows) out.push_back(row.studentId);
    return out;
  };
  // Ani passes Lab 1's scope through her attempt's room and fails Lab 2's, even though her student
  // record is in Lab 2.
  EXPECT_EQ(ids(lab1Only), std::vector<int64_t>{ani});
  EXPECT_TRUE(ids(lab2Only).empty());
  // A scope that is neither administrator nor given any room keeps nothing, including Budi, who
  // has no room.
  EXPECT_TRUE(ids(none).empty());
}

// A session stays watched for up to an hour after its end. A student without an attempt is listed
// under a session only while it runs.
TEST_F(MonitorTest, WatchedSessionsAndWhereStudentsWithoutAnAttemptBelong) {
  const int64_t exam = newExam("IPA");
  const int64_t ani = newStudent("1001", lab1), budi = newStudent("1002", lab1);

  // A morning and an afternoon session of one exam in Lab 1.
  const int64_t morning = newSession(exam, day + 7 * Hour, day + 9 * Hour, {lab1});
  const int64_t afternoon = newSession(exam, day + 13 * Hour, day + 15 * Hour, {lab1});
  // Ani finishes the morning attempt at the session's end. Budi has no attempt, so his placement
  // depends on the time.
  newAttempt(ani, exam, morning, "finished", day + 9 * Hour, lab1);

  struct Case {
    std::string what;
    int64_t now;
    std::vector<int64_t> sessions;
    std::vector<std::vector<std::string>> students;
  } cases[] = {
      {"morning running: Budi waits under it", day + 8 * Hour, {morning}, {{"1001", "1002"}}},
      {"morning over, afternoon to come: Budi under neither", day + 9 * Hour + 30 * Minute, {morning}, {{"1001"}}},
      {"59 minutes after the end", day + 9 * Hour + 59 * Minute, {morning}, {{"1001"}}},
      {"61 minutes after the end, nothing in progress", day + 10 * Hour + Minute, {}, {}},
      {"afternoon running: Budi under it", day + 13 * Hour + 30 * Minute, {afternoon}, {{"1002"}}},
  };
  // The 59 and 61 minute cases fix the one-hour window after the morning session ends at 9:00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = groups(c.now);
    ASSERT_EQ(g.size(), c.sessions.size());
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_EQ(g[i].sessionId, c.sessions[i]);
      EXPECT_EQ(numbers(g[i]), c.students[i]);
    }
  }
  // The afternoon session of the same exam in Lab 1 is what sets hasLaterSession on the morning
  // group.
  EXPECT_TRUE(groups(day + 8 * Hour)[0].hasLaterSession);
  EXPECT_TRUE(groups(day + 8 * Hour)[0].running);
  EXPECT_FALSE(groups(day + 9 * Hour + 30 * Minute)[0].running);

  // An attempt still in progress keeps its session watched long after the end.
  newAttempt(budi, exam, morning, "in_progress", day + 9 * Hour, lab1);
  // At 11:00, two hours after the end, Budi's in_progress attempt alone keeps the morning session
  // listed.
  auto late = groups(day + 11 * Hour);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].sessionId, morning);
}

// At 10:30 session sa ended half an hour ago and is still watched, while sb started at 10:15 and
// is running.
TEST_F(MonitorTest, StudentDoneWithOneExamIsCountedOnceUnderTheRunningSession) {
  const int64_t now = day + 10 * Hour + 30 * Minute;
  const int64_t a = newExam("Matematika"), b = newExam("IPA");
  const int64_t sa = newSession(a, day + 8 * Hour, day + 10 * Hour);
  const int64_t sb = newSession(b, day + 10 * Hour + 15 * Minute, day + 12 * Hour);
  const int64_t ani = newStudent("1001", lab1);
  newAttempt(ani, a, sa, "finished", day + 10 * Hour, lab1);
  const int64_t budi = newStudent("1002", lab2);
  newAttempt(budi, b, sb, "in_progress", now + Hour, lab2);

  auto g = groups(now);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].sessionId, sb) << "running sessions first";
  EXPECT_EQ(numbers(g[0]), (std::vector<std::string>{"1001", "1002"}));
  // Ani has no attempt for exam b, so under sb her status is empty even though she finished exam
  // a.
  EXPECT_EQ(g[0].students[0].attemptStatus, "");
  // Budi never sat the morning exam: his room's home session for it is the one that ended.
  EXPECT_EQ(numbers(g[1]), (std::vector<std::string>{"1001", "1002"}));

  // Budi's heartbeat is at now with 2 pending, which makes him present and unsynced.
  Beats beats{{budi, Beat{now, 2}}};
  auto s = summary(now, beats);
  EXPECT_EQ(s.all.roomName, "Semua ruang");
  EXPECT_EQ(s.all.total, 2);
  // Ani's finished attempt under sa does not count as finished. She is counted once, under the
  // running sb.
  EXPECT_EQ(s.all.absent, 1) << "Ani counts once, as not started under the running session";
  EXPECT_EQ(s.all.finished, 0);
  EXPECT_EQ(s.all.working, 1);
  EXPECT_EQ(s.all.present, 1);
  EXPECT_EQ(s.all.unsynced, 1);
  EXPECT_EQ(s.all.problem, 0);
  // There is one summary per room, in the order Lab 1 then Lab 2.
  ASSERT_EQ(s.rooms.size(), 2u);
  EXPECT_EQ(s.rooms[0].roomName, "Lab 1");
  EXPECT_EQ(s.rooms[0].total, 1);
  EXPECT_EQ(s.rooms[1].working, 1);

  // Offline or locked while working is a problem; waiting late answers are counted per question.
  const int64_t q = count("SELECT MIN(question_id) FROM exam_questions WHERE exam_id = " + std::to_string(b));
  // count returns the single value of the query, here Budi's only attempt id.
  const int64_t attempt = count("SELECT id FROM attempts WHERE student_id = " + std::to_string(budi));
  // Two late log rows on question q plus one late pending merge on q + 1 give late 2, counted per
  // question.
  exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, late, received_at)
          VALUES (?1, ?2, '"x"', 1, 1, 1, 1, 0), (?1, ?2, '"y"', 2, 2, 1, 1, 0))",
       attempt, q);
  exec(R"(INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at, late)
          VALUES (?, ?, '"z"', 5, 1, 0, 1))",
       attempt, q + 1);
  // This summary has no beats, so Budi is offline while working, and that counts as a problem.
  auto later = summary(now);
  EXPECT_EQ(later.all.problem, 1);
  EXPECT_EQ(later.all.late, 2);
  // Once the exam's grades are locked its late answers leave the late list, and the count with it.
  exec("UPDATE exams SET grades_locked_at = ? WHERE id = ?", now, b);
  EXPECT_EQ(summary(now).all.late, 0);
}

TEST_F(MonitorTest, ProctorSeesOnlyTheirRoomsInTheSummary) {
  const int64_t now = day + 8 * Hour;
  const int64_t exam = newExam("IPA");
  newSession(exam, day + 7 * Hour, day + 10 * Hour);
  newStudent("1001", lab1);
  newStudent("1002", lab2);
  // exec returns the new row id. Lab 3 gets no students, so it tests an empty room.
  const int64_t lab3 = exec("INSERT INTO rooms (name) VALUES ('Lab 3')");
  // The summary is computed once without a scope, then filterSummary narrows it for each case.
  const LiveSummary all = summary(now);
  ASSERT_EQ(all.all.total, 2);

  struct Case {
    std::string what;
    exam::RoomScope scope;
    std::vector<int64_t> rooms;
    int64_t total;
    bool noAssignment;
  } cases[] = {
      {"administrator", {true, {}}, {lab1, lab2, lab3}, 2, false},
      {"proctor of Lab 2", {false, {lab2}}, {lab2}, 1, false},
      {"proctor of an empty room", {false, {lab3}}, {lab3}, 0, false},
      {"no assignment today", {false, {}}, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The kept rooms set the totals. absent equals total because nobody has started. The label,
    // the time and noAssignment come through as the cases list them.
    const LiveSummary s = filterSummary(c.scope, all);
    std::vector<int64_t> rooms;
    for (const auto& r : s.rooms) rooms.push_back(r.roomId);
    EXPECT_EQ(rooms, c.rooms);
    EXPECT_EQ(s.all.total, c.total);
    EXPECT_EQ(s.all.absent, c.total);
    EXPECT_EQ(s.all.roomName, "Semua ruang");
    EXPECT_EQ(s.at, now);
    EXPECT_EQ(s.noAssignment, c.noAssignment);
  }
}

// A result is reused for requests less than 2000 ms after it was computed. A failed computation is
// never reused.
TEST(LiveCache, ComputesAtMostEveryTwoSecondsAndNeverKeepsAFailure) {
  LiveCache cache;
  int calls = 0;
  bool fail = true;
  auto compute = [&]() -> Result<LiveSummary> {
    ++calls;
    // The first call fails, which makes calls 1 while nothing is kept.
    if (fail) return Fail(Error("rusak"));
    LiveSummary s;
    s.at = calls;
    return s;
  };
  EXPECT_FALSE(cache.Get(1000, compute).has_value());
  fail = false;
  // The retry at the same time computes again, so at equals calls, which is 2.
  EXPECT_EQ(cache.Get(1000, compute)->at, 2) << "a failure is not cached";
  EXPECT_EQ(cache.Get(2999, compute)->at, 2);
  // 2999 is 1999 ms after 1000 and reuses result 2. 3000 is exactly 2000 ms later and recomputes,
  // giving 3.
  EXPECT_EQ(cache.Get(3000, compute)->at, 3);
  // The count includes the failed computation: three calls in all.
  EXPECT_EQ(cache.Computations(), 3);
}

}  // namespace
}  // namespace tavi::proctor
