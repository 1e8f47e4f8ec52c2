// A proctor's interventions: resets, more time and forced finishes, with what they leave in the
// attempts and the audit log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "proctor/fixture.h"
#include "proctor/interventions.h"

namespace tavi::proctor {
namespace {

// Each test gets one exam with a session from 7 to 12 hours after day. now is 9 hours after day,
// inside that session.
class InterventionTest : public ProctorTest {
 protected:
  void SetUp() override {
    ProctorTest::SetUp();
    exam = newExam("IPA");
    session = newSession(exam, day + 7 * Hour, day + 12 * Hour);
  }
  // Status and deadline joined by a space, so one string comparison checks both.
  std::string attempt(int64_t id) {
    return text("SELECT status || ' ' || ends_at FROM attempts WHERE id = " + std::to_string(id));
  }
  // The newest audit entry for the action, since ordering by id descending puts the latest first.
  std::string lastAudit(const std::string& action) {
    return text("SELECT target || ' ' || detail FROM audit_log WHERE action = '" + action + "' ORDER BY id DESC");
  }

  int64_t now = day + 9 * Hour;
  int64_t exam = 0, session = 0;
};

// Student 1002 is inactive, so resetting them fails with not found. Each reset raises the active
// student's session version by one, starting from 1.
TEST_F(InterventionTest, ResetRaisesTheVersionOfActiveStudentsOnly) {
  const int64_t ani = newStudent("1001", lab1);
  newStudent("1002", lab1, false);
  const int64_t a = newAttempt(ani, exam, session, "in_progress", now + Hour, lab1);

  // Reset returns the new version, 1 to 2 here, and the audit detail records both the old and new
  // version. The attempt keeps its status and deadline.
  auto v = ResetStudent(*db_, "bu.rina", "1001", now);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(lastAudit("siswa.reset"), R"(1001 {"versi_sesi_baru":2,"versi_sesi_lama":1})");
  EXPECT_EQ(attempt(a), "in_progress " + std::to_string(now + Hour)) << "the attempt is not touched";
  auto inactive = ResetStudent(*db_, "bu.rina", "1002", now);
  ASSERT_FALSE(inactive.has_value());
  EXPECT_TRUE(Is(inactive.error(), ErrStudentNotFound));

  // The bulk list trims spaces and skips blanks, so "1001" and " 1001 " give one reset and one
  // version step, 2 to 3. The inactive 1002 and the unknown 9999 are both reported as unknown.
  const std::vector<std::string> list{"1001", " 1001 ", "", "1002", "9999"};
  auto bulk = ResetStudents(*db_, "bu.rina", list, now);
  ASSERT_TRUE(bulk.has_value()) << bulk.error().text();
  EXPECT_EQ(bulk->reset, (std::vector<std::string>{"1001"}));
  EXPECT_EQ(bulk->unknown, (std::vector<std::string>{"1002", "9999"}));
  EXPECT_EQ(count("SELECT session_version FROM students WHERE id = " + std::to_string(ani)), 3);
  EXPECT_EQ(lastAudit("siswa.reset"), R"(1001 {"massal":true,"versi_sesi_baru":3,"versi_sesi_lama":2})");

  // 2001 entries are refused as a whole before any reset, so the version stays 3.
  const std::vector<std::string> tooMany(2001, "1001");
  auto refused = ResetStudents(*db_, "bu.rina", tooMany, now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrTooManyStudents));
  EXPECT_EQ(count("SELECT session_version FROM students WHERE id = " + std::to_string(ani)), 3);
}

TEST_F(InterventionTest, ExtraTimeForOneStudentOrARoom) {
  const int64_t ani = newStudent("1001", lab1);
  const int64_t old = now - 10 * Minute;
  // Each case starts from an attempt that timed out 10 minutes ago, at old. For one student the
  // minutes count from now. For a room they are added to the old deadline, and the attempt reopens
  // only if that is after now: old+5 is still 5 minutes past, but old+15 is 5 minutes ahead.
  struct Case {
    std::string what;
    bool wholeRoom;
    int minutes;
    std::string want;
  } cases[] = {
      {"one student, timed out 10 min ago, +5: from now", false, 5, "in_progress " + std::to_string(now + 5 * Minute)},
      {"room, +5: still in the past", true, 5, "timed_out " + std::to_string(old + 5 * Minute)},
      {"room, +15: reopened", true, 15, "in_progress " + std::to_string(old + 15 * Minute)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM attempts");
    const int64_t a = newAttempt(ani, exam, session, "timed_out", old, lab1);
    const int64_t rooms[] = {lab1};
    auto r = c.wholeRoom ? BulkExtendRooms(*db_, "bu.rina", rooms, c.minutes, now)
                         : ExtendTimeFor(*db_, "bu.rina", "1001", 0, c.minutes, now);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(attempt(a), c.want);
  }
  // The last room case wrote this entry, with target "1 siswa" and the minutes, room ids and count
  // as detail.
  EXPECT_EQ(lastAudit("waktu.tambah_massal"), R"(1 siswa {"menit":15,"ruang":[)" + std::to_string(lab1) + R"(],"siswa":1})");

  exec("DELETE FROM attempts");
  const int64_t a = newAttempt(ani, exam, session, "in_progress", now + Hour, lab1);
  // Extra minutes must be from 1 to 120; 0 and 121 are refused and change nothing.
  for (int minutes : {0, 121}) {
    auto r = ExtendTimeFor(*db_, "bu.rina", "1001", 0, minutes, now);
    ASSERT_FALSE(r.has_value()) << minutes;
    EXPECT_TRUE(Is(r.error(), ErrExtraMinutes)) << minutes;
  }
  for (int minutes : {1, 120}) EXPECT_TRUE(ExtendTimeFor(*db_, "bu.rina", "1001", 0, minutes, now).has_value()) << minutes;
  // The two accepted calls add 1 and then 120 minutes to now+Hour, giving now+Hour+121 minutes.
  // The audit entry holds the second call's old and new deadline.
  EXPECT_EQ(attempt(a), "in_progress " + std::to_string(now + Hour + 121 * Minute));
  EXPECT_EQ(lastAudit("siswa.tambah_waktu"),
            "1001 " + fmt::format(R"({{"batas_baru":{},"batas_lama":{},"menit":120}})", now + Hour + 121 * Minute,
                                  now + Hour + Minute));

  // A receipt code alone marks the attempt as submitted, even though its status is still
  // in_progress.
  exec("UPDATE attempts SET receipt_code = 'ABCD-EFGH' WHERE id = ?", a);
  auto submitted = ExtendTimeFor(*db_, "bu.rina", "1001", 0, 5, now);
  ASSERT_FALSE(submitted.has_value());
  EXPECT_TRUE(Is(submitted.error(), ErrAlreadySubmitted)) << "a receipt means submitted, whatever the status";

  // Nobody eligible: nothing changes, and the room-wide action is still on record.
  const int64_t rooms[] = {lab1};
  auto none = BulkExtendRooms(*db_, "bu.rina", rooms, 5, now);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(lastAudit("waktu.tambah_massal"), R"(0 siswa {"menit":5,"ruang":[)" + std::to_string(lab1) + R"(],"siswa":0})");
}

// The room-wide extension matches the room the attempt records, not the student's current room. An
// attempt with no room falls back to the student's room, so Budi is extended through Lab 1.
TEST_F(InterventionTest, RoomExtensionFollowsTheRoomTheExamIsTakenIn) {
  // Ani started in Lab 1 and was moved to Lab 2; Budi's attempt has no room recorded.
  const int64_t ani = newStudent("1001", lab2), budi = newStudent("1002", lab1);
  const int64_t a = newAttempt(ani, exam, session, "in_progress", now + Hour, lab1);
  const int64_t b = newAttempt(budi, exam, session, "in_progress", now + Hour, 0);

  const int64_t second[] = {lab2};
  auto r = BulkExtendRooms(*db_, "bu.rina", second, 10, now);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 0);

  const int64_t first[] = {lab1};
  r = BulkExtendRooms(*db_, "bu.rina", first, 10, now);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(attempt(a), "in_progress " + std::to_string(now + Hour + 10 * Minute));
  EXPECT_EQ(attempt(b), "in_progress " + std::to_string(now + Hour + 10 * Minute));
}

TEST_F(InterventionTest, ForceFinishOneOrManyWithSkipReasons) {
  const int64_t ani = newStudent("1001", lab1), budi = newStudent("1002", lab1);
  newStudent("1003", lab1);
  const int64_t a = newAttempt(ani, exam, session, "in_progress", now + Hour, lab1);
  // Two answers for the first two questions: one holds a value, the other holds null, which counts
  // as cleared.
  const int64_t q = count("SELECT MIN(question_id) FROM exam_questions");
  exec("INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at) VALUES (?, ?, '\"x\"', 1, 1, 0)",
       a, q);
  exec("INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at) VALUES (?, ?, 'null', 2, 2, 0)",
       a, q + 1);

  // Returns the number of answered questions. The attempt becomes finished with its deadline moved
  // to now, one score row is written, and no receipt code is issued.
  auto n = ForceFinishFor(*db_, "bu.rina", "1001", 0, now);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1) << "a cleared answer is not counted";
  EXPECT_EQ(attempt(a), "finished " + std::to_string(now)) << "the deadline comes forward to now";
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores WHERE attempt_id = " + std::to_string(a)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts WHERE receipt_code IS NOT NULL"), 0);
  EXPECT_EQ(lastAudit("siswa.kumpulkan_paksa"),
            "1001 " + fmt::format(R"({{"batas_lama":{},"terjawab":1}})", now + Hour));
  auto again = ForceFinishFor(*db_, "bu.rina", "1001", 0, now);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrAlreadySubmitted));

  const int64_t b = newAttempt(budi, exam, session, "in_progress", now + Hour, lab1);
  // 1001 is already finished and 1003 never started, so both are skipped with reasons in list
  // order. The repeated 1002 and the blank entry add neither a second finish nor a skip, so done
  // is 1.
  const std::vector<FinishItem> items{{"1001", 0}, {"1002", 0}, {"1003", 0}, {"1002", 0}, {"", 0}};
  auto many = ForceFinishMany(*db_, "bu.rina", items, now);
  ASSERT_TRUE(many.has_value()) << many.error().text();
  EXPECT_EQ(many->done, 1);
  ASSERT_EQ(many->skipped.size(), 2u);
  EXPECT_EQ(many->skipped[0].participantNo, "1001");
  EXPECT_EQ(many->skipped[0].reason, "sudah_selesai");
  EXPECT_EQ(many->skipped[1].participantNo, "1003");
  EXPECT_EQ(many->skipped[1].reason, "belum_mulai");
  EXPECT_EQ(attempt(b), "finished " + std::to_string(now));
  EXPECT_EQ(lastAudit("siswa.kumpulkan_paksa"),
            "1002 " + fmt::format(R"({{"batas_lama":{},"massal":true,"terjawab":0}})", now + Hour));

  // A locked exam is skipped in a list and refused alone.
  exec("UPDATE attempts SET status = 'in_progress' WHERE id = ?", b);
  // Locking grades on every exam makes a list skip the attempt with reason nilai_dikunci, and a
  // single force finish fail with ErrGradesLocked.
  exec("UPDATE exams SET grades_locked_at = 1");
  const std::vector<FinishItem> one{{"1002", b}};
  auto locked = ForceFinishMany(*db_, "bu.rina", one, now);
  ASSERT_TRUE(locked.has_value());
  ASSERT_EQ(locked->skipped.size(), 1u);
  EXPECT_EQ(locked->skipped[0].reason, "nilai_dikunci");
  auto alone = ForceFinishFor(*db_, "bu.rina", "1002", b, now);
  ASSERT_FALSE(alone.has_value());
  EXPECT_TRUE(Is(alone.error(), ErrGradesLocked));
}

}  // namespace
}  // namespace tavi::proctor
