// Instant exams: creation and its checks, the session window, token collisions, the teacher's
// list, closing, token changes, ownership, the teacher's scope over students and the initial
// password, on a real database through the real operations.
#include <gtest/gtest.h>

#include <deque>

#include "exam/grade_lock.h"
#include "exam/instant.h"
#include "fixture.h"

namespace tavi::exam {
namespace {

class InstantTest : public ExamTest {
 protected:
  // A valid baseline: the fixture's package, a 60-minute duration and class X-1. Tests change one
  // field of it, so each failure has one cause.
  InstantInput quiz(std::vector<std::string> classes = {"X-1"}) {
    InstantInput in;
    in.packageId = package;
    in.durationMinutes = 60;
    in.classes = std::move(classes);
    return in;
  }
  // Creates the exam at time `at`. On failure it records the error text and returns 0, so later
  // checks fail instead of aborting the test.
  int64_t make(const std::string& teacher, InstantInput in, int64_t at) {
    auto id = CreateInstant(*db_, teacher, at, std::move(in));
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id.value_or(0);
  }
  // A token source that hands out the given tokens in turn.
  static TokenSource fixed(std::deque<std::string> tokens) {
    // The queue sits behind a shared pointer captured by value, so every copy of the returned
    // callable draws from the same queue.
    auto q = std::make_shared<std::deque<std::string>>(std::move(tokens));
    return [q] {
      std::string t = q->front();
      // The last token is never popped, so an exhausted source repeats it on every draw. A
      // one-token source therefore collides on each retry.
      if (q->size() > 1) q->pop_front();
      return t;
    };
  }
  // Inserts a raw attempt in the exam's lowest-id session, with seed 1 and an end one millisecond
  // after the start, and returns the new row's id.
  int64_t attemptOf(int64_t examId, int64_t studentId, const char* status, int64_t startedAt) {
    return exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at, status)
                   VALUES (?1, (SELECT MIN(id) FROM exam_sessions WHERE exam_id = ?1), ?2, 1, ?3, ?3 + 1, ?4))",
                examId, studentId, startedAt, status);
  }
};

// Each case breaks a valid input in one way and expects exactly one message. Student 1001 exists,
// so the exclusion case names a real participant.
TEST_F(InstantTest, CreationChecks) {
  student("1001");
  struct Case {
    const char* name;
    std::function<void(InstantInput&)> change;
    std::string want;
  } cases[] = {
      {"no package", [](InstantInput& in) { in.packageId = 0; }, "Pilih paket soal."},
      {"duration 4", [](InstantInput& in) { in.durationMinutes = 4; }, "Durasi harus 5–600 menit."},
      {"duration 601", [](InstantInput& in) { in.durationMinutes = 601; }, "Durasi harus 5–600 menit."},
      {"only exclusions",
       [](InstantInput& in) {
         // A blank class counts as no class, so this input chooses nobody but an exclusion, and an
         // instant exam may not default to everybody.
         in.classes = {" "};
         in.excluded = {"1001"};
       },
       "Pilih kelas atau isi nomor peserta. Ujian instan tidak boleh untuk semua siswa."},
      {"title 101", [](InstantInput& in) { in.title = std::string(101, 't'); }, "Judul maksimal 100 karakter."},
      {"lock 2", [](InstantInput& in) { in.lock.afterSeconds = 2; }, "Batas keluar halaman harus 3–60 detik."},
      {"unknown package", [](InstantInput& in) { in.packageId = 99; }, "Paket soal tidak ditemukan."},
      {"unknown student", [](InstantInput& in) { in.students = {"7777"}; }, "Nomor peserta tidak ditemukan: 7777."},
  };
  for (auto& c : cases) {
    InstantInput in = quiz();
    c.change(in);
    // `failure` is empty on success, so a case that unexpectedly passes shows up as a mismatch
    // against its expected message.
    EXPECT_EQ(failure(CreateInstant(*db_, "guru1", now, in)), c.want) << c.name;
  }
  // No refused input leaves an exam row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams"), 0);
}

TEST_F(InstantTest, CreatedRunningWithItsWindowAndTitle) {
  student("1001");
  const int64_t at = day + 10 * Hour;
  InstantInput in = quiz({"X-1", " X-1 ", "X-2"});  // a class named twice is one class
  // A blank title falls back to the package title, as the list entry below shows.
  in.title = "  ";
  const int64_t id = make("guru1", in, at);
  // The window opens at creation and runs for the duration plus 30 minutes. Created at 10:00 with
  // 60 minutes, it ends at 11:30.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_sessions WHERE exam_id = " + std::to_string(id) +
                  " AND name = 'Instan' AND starts_at = " + std::to_string(at) +
                  " AND ends_at = " + std::to_string(at + 90 * Minute)),
            1);
  // One minute in, the exam is inside its window and so is running.
  auto list = ListInstant(*db_, "guru1", at + Minute);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& e = (*list)[0];
  EXPECT_EQ(e.title, "Paket IPA");
  EXPECT_EQ(e.subject, "Ujian instan");
  EXPECT_EQ(e.classes, (std::vector<std::string>{"X-1", "X-2"}));
  EXPECT_EQ(e.status, StatusRunning);
  EXPECT_EQ(e.token.size(), 6u);
  // The three flags of the only exam sum to 3.
  EXPECT_EQ(count("SELECT shuffle_questions + shuffle_options + instant FROM exams"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_questions"), 1);
  // Another teacher's list never shows this teacher's exams.
  EXPECT_TRUE(ListInstant(*db_, "guru2", at)->empty());
  // 91 minutes after creation is past the 90-minute window, so the status is finished.
  EXPECT_EQ((*ListInstant(*db_, "guru1", at + 91 * Minute))[0].status, StatusFinished);
}

TEST_F(InstantTest, TokenCollisionIsRetriedOnTheTokenItself) {
  student("1001");
  // An existing instant exam holds AAAAAA. The scripted source collides twice, and creation
  // succeeds on the third draw.
  exec("INSERT INTO exams (title, subject, duration_minutes, created_at, instant, token) VALUES ('Lama', 'x', 5, 0, 1, 'AAAAAA')");
  auto id = CreateInstant(*db_, "guru1", now, quiz(), fixed({"AAAAAA", "AAAAAA", "BBBBBB"}));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams WHERE token = 'BBBBBB'"), 1);
  // Six collisions in a row: given up, nothing left behind.
  auto never = CreateInstant(*db_, "guru1", now, quiz(), fixed({"AAAAAA"}));
  ASSERT_FALSE(never);
  EXPECT_TRUE(Is(never.error(), ErrTokenTaken));
  // Two rows remain: the pre-inserted exam and the one created with BBBBBB.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams"), 2);
  // A token change collides the same way and retries.
  auto token = RotateInstantToken(*db_, "guru1", *id, now, fixed({"AAAAAA", "CCCCCC"}));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "CCCCCC");
  // Only the successful rotation is audited, so collided draws write nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ujian.instan_token'"), 1);
}

TEST_F(InstantTest, ConflictWithAScheduledExam) {
  student("1001");
  // At 08:00 the instant exam would overlap the 07:00–09:00 exam for the same class, and
  // ConflictOf names that exam.
  create(form("Ujian pagi", {"X-1"}));  // 07:00-09:00 today
  auto id = CreateInstant(*db_, "guru1", day + 8 * Hour, quiz());
  ASSERT_FALSE(id);
  ASSERT_NE(ConflictOf(id.error()), nullptr);
  EXPECT_EQ(ConflictOf(id.error())->otherTitle, "Ujian pagi");
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams WHERE instant = 1"), 0);
}

TEST_F(InstantTest, OwnershipOnEveryChange) {
  student("1001");
  const int64_t id = make("guru1", quiz(), now);
  ExamInput tomorrow = form("Terjadwal");
  // Today the instant window of 06:00–07:30 would overlap 07:00–09:00, so the scheduled exam moves
  // a day ahead.
  tomorrow.startsAt += Day;
  tomorrow.endsAt += Day;
  const int64_t scheduled = create(tomorrow);
  struct Case {
    const char* name;
    std::function<Error()> run;
  } cases[] = {
      {"close", [&] { return CloseInstant(*db_, "guru2", id, now).error(); }},
      {"token", [&] { return RotateInstantToken(*db_, "guru2", id, now).error(); }},
      {"owned", [&] { return InstantOwnedBy(*db_, "guru2", id).error(); }},
  };
  // Each action by a teacher who did not create the exam is refused with ErrNotOwner.
  for (auto& c : cases) EXPECT_TRUE(Is(c.run(), ErrNotOwner)) << c.name;
  // A scheduled exam is not an instant exam, so closing it reports not found, as an unknown id
  // does.
  EXPECT_TRUE(Is(CloseInstant(*db_, "guru1", scheduled, now).error(), ErrExamNotFound));
  EXPECT_TRUE(Is(InstantOwnedBy(*db_, "guru1", 999).error(), ErrExamNotFound));
  EXPECT_TRUE(Is(InstantStudentPassword(*db_, "guru2", id, "1001", now).error(), ErrNotOwner));
  // For a non-owner the scope succeeds but owns nothing.
  auto scope = InstantScope(*db_, "guru2", id, now);
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->owned.empty());
  // Only the two creations are audited, so refused calls write no audit rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action <> 'ujian.instan_buat' AND action <> 'ujian.tambah'"), 0);
}

TEST_F(InstantTest, ClosingAndLockingFinishIt) {
  const int64_t id = make("guru1", quiz(), now);
  auto scope = InstantScope(*db_, "guru1", id, now);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->running, std::vector<int64_t>{id});
  auto live = InstantLiveStatus(*db_, "guru1", now);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->running, 1);

  ASSERT_TRUE(CloseInstant(*db_, "guru1", id, now));
  ASSERT_TRUE(CloseInstant(*db_, "guru1", id, now));  // nothing left to close: no second row
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ujian.instan_akhiri'"), 1);
  // After closing, the list reports the exam as finished even though its window is still open.
  EXPECT_EQ((*ListInstant(*db_, "guru1", now))[0].status, StatusFinished);
  scope = InstantScope(*db_, "guru1", id, now);
  // A closed exam stays owned but leaves the running set.
  EXPECT_EQ(scope->owned, std::vector<int64_t>{id});
  EXPECT_TRUE(scope->running.empty());
  EXPECT_EQ(InstantLiveStatus(*db_, "guru1", now)->running, 0);

  // The session the teacher closed stays closed through a lock and an unlock.
  ASSERT_TRUE(LockExamGrades(*db_, "guru1", id, now));
  ASSERT_TRUE(UnlockGrades(*db_, "admin", id, now));
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_sessions WHERE status = 'closed'"), 1);
}

TEST_F(InstantTest, TeachersScopeOverStudents) {
  const int64_t started = student("1001");       // started this exam
  const int64_t fresh = student("1002");         // never started anything
  const int64_t doneElsewhere = student("1003"); // finished another exam this morning
  const int64_t busy = student("1004");          // working in another exam right now
  const int64_t moved = student("1005");         // started this, then another exam later
  student("1006", "X-9");                        // not a participant
  student("1007", "X-1", false, false);          // inactive
  const int64_t other = create(form("Pagi"));    // for everybody, 07:00-09:00
  const int64_t at = day + 10 * Hour;
  // Pins the morning session's end at 09:00, an hour before the instant exam opens at 10:00.
  exec("UPDATE exam_sessions SET ends_at = ? WHERE exam_id = ?", at - Hour, other);
  const int64_t id = make("guru1", quiz(), at);
  attemptOf(id, started, "in_progress", at + Minute);
  attemptOf(other, doneElsewhere, "finished", day + 7 * Hour);
  attemptOf(other, busy, "in_progress", day + 7 * Hour);
  attemptOf(id, moved, "finished", at + Minute);
  const int64_t later = exec(R"(INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('Sore', 'x', 5, 0))");
  // A raw later exam with a 10:00–11:00 session. Student 1005 starts it at 10:30 after finishing
  // the instant exam.
  exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', ?, ?)", later, at, at + Hour);
  attemptOf(later, moved, "in_progress", at + 30 * Minute);
  (void)fresh;

  // With `latest` set, only the student's most recent attempt decides. So 1005, whose newest
  // attempt belongs to the later exam, is out of scope, yet in scope when any attempt counts.
  // Those working elsewhere, in another class, inactive or unknown are out in both modes.
  struct Case {
    const char* no;
    bool latest, want;
  } cases[] = {
      {"1001", true, true},   {"1001", false, true},
      {"1002", true, true},   {"1002", false, true},
      {"1003", true, true},   {"1003", false, true},  // the mend: a finished exam elsewhere does not hide them
      {"1004", true, false},  {"1004", false, false},
      {"1005", true, false},  {"1005", false, true},
      {"1006", true, false},  {"1007", false, false},
      {"9999", false, false},
  };
  // 10:40 is inside the instant window while 1004 and 1005 are still working elsewhere.
  const int64_t t = at + 40 * Minute;
  for (const auto& c : cases) {
    auto in = InstantStudentInScope(*db_, "guru1", id, c.no, c.latest, t);
    ASSERT_TRUE(in) << c.no;
    EXPECT_EQ(*in, c.want) << c.no << (c.latest ? " latest" : " any");
    auto other = InstantStudentInScope(*db_, "guru2", id, c.no, c.latest, t);
    ASSERT_TRUE(other);
    // A teacher who does not own the exam has no student in scope, whatever the mode.
    EXPECT_FALSE(*other) << c.no;
  }
  // Once the exam is over, only students with an attempt of it remain hers.
  ASSERT_TRUE(CloseInstant(*db_, "guru1", id, t));
  EXPECT_TRUE(*InstantStudentInScope(*db_, "guru1", id, "1001", false, t));
  EXPECT_FALSE(*InstantStudentInScope(*db_, "guru1", id, "1002", false, t));

  // The attempt a request may name.
  EXPECT_EQ(*InstantAttempt(*db_, id, "1002", 0), -1);
  // Id 0 means no attempt named, and the student's own attempt is returned.
  const int64_t own = *InstantAttempt(*db_, id, "1001", 0);
  EXPECT_GT(own, 0);
  EXPECT_EQ(*InstantAttempt(*db_, id, "1001", own), own);
  // 1004 has no attempt of this exam, so any named id is foreign.
  EXPECT_TRUE(Is(InstantAttempt(*db_, id, "1004", 1).error(), ErrForeignAttempt));
}

TEST_F(InstantTest, InitialPassword) {
  student("1001");
  student("1002");
  exec("UPDATE students SET initial_password = 'abc234' WHERE participant_no = '1001'");
  const int64_t id = make("guru1", quiz(), now);
  // Reading a stored initial password is audited against the participant number.
  auto pw = InstantStudentPassword(*db_, "guru1", id, "1001", now);
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_EQ(*pw, "abc234");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'siswa.lihat_password' AND target = '1001'"), 1);
  EXPECT_TRUE(Is(InstantStudentPassword(*db_, "guru1", id, "1002", now).error(), ErrNoInitialPassword));
  // An unknown participant is refused as out of scope, not as missing.
  EXPECT_TRUE(Is(InstantStudentPassword(*db_, "guru1", id, "9999", now).error(), ErrNotOwner));
}

TEST_F(InstantTest, BusyLookupUsesTheInstantWindow) {
  student("1001");
  create(form("Ujian pagi", {"X-1"}));  // 07:00-09:00
  // 06:00 + 60 + 30 minutes reaches 07:30: busy. A duration out of range counts as 60.
  for (int64_t minutes : {60, 0, 9999}) {
    // The result maps each participant number to the titles of exams that overlap the would-be
    // window.
    auto busy = InstantBusy(*db_, minutes, now);
    ASSERT_TRUE(busy);
    ASSERT_EQ(busy->count("1001"), 1u) << minutes;
    EXPECT_EQ(busy->at("1001"), std::vector<std::string>{"Ujian pagi"});
  }
  // Five minutes plus 30 ends at 06:35, before the 07:00 exam, so nobody is busy.
  EXPECT_TRUE(InstantBusy(*db_, 5, now)->empty());  // 06:00-06:35
}

}  // namespace
}  // namespace tavi::exam
