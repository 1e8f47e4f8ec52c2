// The end of an attempt against a real database: finishing with its receipt, the closing of
// overdue attempts by the background job, the late tolerance, leave-page reports with the screen
// lock, the proctor's unlock and the rooms a student counts as being in.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "exam/finish.h"
#include "exam/violations.h"
#include "proctor/scope.h"
#include "support/db_test.h"

namespace tavi::exam {
namespace {

// All times are in milliseconds.
constexpr int64_t Second = 1000;
constexpr int64_t Minute = 60 * Second;
constexpr int64_t T0 = 1'800'000'000'000;  // the test's "now"

// One exam with a session, two short-answer questions worth one point each, and two students. The
// helpers insert raw rows so each test sets exact states.
class FinishTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Leaving the page for more than 5 seconds locks the screen; the leave-page test probes both
    // sides of that limit.
    exam = newExam("IPA", 5);
    q1 = question(exam, 1, "Jakarta");
    q2 = question(exam, 2, "Bandung");
    ani = student("1001", "Ani");
    budi = student("1002", "Budi");
  }

  int64_t newExam(const std::string& title, int lockAfterSeconds) {
    const int64_t e = exec(
        "INSERT INTO exams (title, subject, duration_minutes, created_at, lock_after_seconds) VALUES (?, 'M', 60, 0, ?)",
        title, lockAfterSeconds);
    // Overwrites `session` with the new exam's session. The session is open from 0 to 600 minutes
    // after T0, which covers every time the tests use.
    session = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, ?)", e,
                   T0 + 600 * Minute);
    return e;
  }
  int64_t question(int64_t examId, int position, const std::string& key) {
    // The answer key is a JSON array holding one accepted string.
    const int64_t q = exec("INSERT INTO questions (type, body, answer_key, created_at) VALUES ('short_answer', 'Ibu kota?', ?, 0)",
                           "[\"" + key + "\"]");
    exec("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, ?, 1)", examId, q, position);
    return q;
  }
  int64_t student(const std::string& no, const std::string& name, std::optional<int64_t> room = std::nullopt) {
    return exec(R"(INSERT INTO students (participant_no, name, class_name, password_hash, room_id, created_at)
                   VALUES (?, ?, 'IX-1', 'x', ?, 0))",
                no, name, room);
  }
  // `examId` 0 means the fixture's exam. The attempt starts an hour before T0 by default.
  int64_t attempt(int64_t studentId, int64_t endsAt, const std::string& status = "in_progress",
                  std::optional<int64_t> room = std::nullopt, int64_t examId = 0, int64_t startedAt = T0 - 60 * Minute) {
    return exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at, room_id,
                                         finished_at)
                   VALUES (?, ?, ?, ?, 1, ?, ?, ?, CASE WHEN ? = 'in_progress' THEN NULL ELSE ? END))",
                examId != 0 ? examId : exam, session, studentId, status, startedAt, endsAt, room, status, endsAt);
  }
  // One acknowledged answer: its log row and, as the latest, the official answer.
  void answer(int64_t attemptId, int64_t questionId, const std::string& value, int64_t clientSeq) {
    // Server numbers count up per attempt from 1, mimicking acknowledged uploads.
    exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, received_at)
            VALUES (?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(server_seq), 0) + 1 FROM answer_log WHERE attempt_id = ?1), 1, 0))",
         attemptId, questionId, value, clientSeq);
    // The official answer takes the log's newest server number.
    exec(R"(INSERT OR REPLACE INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
            VALUES (?1, ?2, ?3, ?4, (SELECT MAX(server_seq) FROM answer_log WHERE attempt_id = ?1), 0))",
         attemptId, questionId, value, clientSeq);
  }
  std::string text(const std::string& sql) {
    auto v = db_->Read([&](db::Conn& c) { return c.QueryText(sql); });
    EXPECT_TRUE(v.has_value());
    // A NULL value, a missing row and a failed read all give "<null>".
    return v && *v ? **v : "<null>";
  }
  std::string statusOf(int64_t attemptId) {
    return text("SELECT status FROM attempts WHERE id = " + std::to_string(attemptId));
  }
  int64_t column(int64_t attemptId, const std::string& col) {
    // Reuses `count`, which reads the first integer of the first row, to fetch one attempt column.
    return count("SELECT " + col + " FROM attempts WHERE id = " + std::to_string(attemptId));
  }
  double earned(int64_t attemptId) {
    auto v = db_->Read([&](db::Conn& c) -> Result<double> {
      auto row = c.QueryRow("SELECT earned FROM attempt_scores WHERE attempt_id = ?", attemptId);
      if (!row) return Fail(row.error());
      return row->Real(0);
    });
    // -1 when the score row is missing or the read fails.
    return v.value_or(-1);
  }
  // Makes grading fail for one attempt, as a damaged row would.
  void breakGrading(int64_t attemptId) {
    // Only inserts of this attempt's score abort, so grading fails for it alone with the message
    // "nilai rusak".
    exec("CREATE TRIGGER broken_grade BEFORE INSERT ON attempt_scores WHEN NEW.attempt_id = " +
         std::to_string(attemptId) + " BEGIN SELECT RAISE(ABORT, 'nilai rusak'); END");
  }

  int64_t exam = 0, session = 0, q1 = 0, q2 = 0, ani = 0, budi = 0;
};

// Nine characters, a dash at index 4, and the other eight taken from ReceiptAlphabet.
void expectCodeShape(const std::string& code) {
  ASSERT_EQ(code.size(), 9u) << code;
  EXPECT_EQ(code[4], '-') << code;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i != 4) {
      EXPECT_NE(ReceiptAlphabet.find(code[i]), std::string_view::npos) << code;
    }
  }
}

TEST_F(FinishTest, FinishWaitsForEveryNumberedAnswerThenGradesOnce) {
  const int64_t a = attempt(ani, T0 + 30 * Minute);
  // Odd numbers answer Jakarta and even ones Bogor. Number 10 is the last, so question 1 ends
  // wrong until the twelfth answer.
  for (int seq = 1; seq <= 10; ++seq) answer(a, q1, seq % 2 ? "\"Jakarta\"" : "\"Bogor\"", seq);
  answer(a, q2, "null", 11);  // cleared: unanswered

  // The device numbered 12 items; the server holds 11.
  auto early = Finish(*db_, ani, a, 12, T0);
  // Finishing with fewer answers held than the device numbered changes nothing.
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(Is(early.error(), ErrNotSynced));
  EXPECT_EQ(statusOf(a), "in_progress");
  EXPECT_EQ(text("SELECT receipt_code FROM attempts"), "<null>");

  answer(a, q1, "\"Jakarta\"", 12);
  // `answered` counts non-null answers: question 1 counts, while question 2 was cleared with null.
  // `total` is both questions.
  auto r = Finish(*db_, ani, a, 12, T0 + Second);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  expectCodeShape(r->code);
  EXPECT_EQ(r->finishedAt, T0 + Second);
  EXPECT_EQ(r->answered, 1);
  EXPECT_EQ(r->total, 2);
  EXPECT_EQ(statusOf(a), "finished");
  // The receipt records the highest server number held when finishing, here 12.
  EXPECT_EQ(column(a, "receipt_server_seq"), 12);
  EXPECT_EQ(earned(a), 1.0);

  // A retry after a lost response gets the same receipt and changes nothing, whatever it claims.
  answer(a, q2, "\"Bandung\"", 13);
  // Answer 13 and the claim of 99 are ignored, because the stored receipt is returned as it was.
  auto again = Finish(*db_, ani, a, 99, T0 + 10 * Minute);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->code, r->code);
  EXPECT_EQ(again->finishedAt, r->finishedAt);
  EXPECT_EQ(again->answered, 1);
  EXPECT_EQ(column(a, "receipt_server_seq"), 12);

  // A device that sent nothing finishes with 0; another student's attempt is not there at all.
  const int64_t b = attempt(budi, T0 + 30 * Minute);
  auto foreign = Finish(*db_, ani, b, 0, T0);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(Is(foreign.error(), ErrAttemptNotFound));
  // Claiming 0 with nothing held is already in sync.
  auto empty = Finish(*db_, budi, b, 0, T0);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(empty->answered, 0);
  // Each finished attempt gets its own code.
  EXPECT_NE(empty->code, r->code);
}

TEST_F(FinishTest, ClosedAttemptKeepsItsStatusAndTimeWhenFinishedLater) {
  const int64_t deadline = T0 - 10 * Minute;
  const int64_t a = attempt(ani, deadline, "timed_out");
  answer(a, q1, "\"Jakarta\"", 1);
  // The attempt was already closed at its deadline, so Finish keeps that time and status but still
  // grades it.
  auto r = Finish(*db_, ani, a, 1, T0);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->finishedAt, deadline);
  EXPECT_EQ(statusOf(a), "timed_out");
  EXPECT_EQ(earned(a), 1.0);
}

TEST_F(FinishTest, GradingFailureUndoesTheFinish) {
  const int64_t a = attempt(ani, T0 + 30 * Minute);
  breakGrading(a);
  // The failed grading takes back the whole finish: no status change and no receipt.
  auto r = Finish(*db_, ani, a, 0, T0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(statusOf(a), "in_progress");
  EXPECT_EQ(text("SELECT receipt_code FROM attempts"), "<null>");
}

TEST(ReceiptCodeTest, EverySymbolUniformlyAndNothingElse) {
  std::map<char, int> seen;
  constexpr int Draws = 4000;
  for (int i = 0; i < Draws; ++i) {
    // 4000 codes of 8 symbols give 32,000 draws.
    const std::string code = NewReceiptCode();
    expectCodeShape(code);
    for (size_t k = 0; k < code.size(); ++k) {
      if (k != 4) ++seen[code[k]];
    }
  }
  // Exactly 31 distinct symbols appear.
  ASSERT_EQ(seen.size(), 31u);
  // 32,000 symbols: about 1,032 each. A biased draw (modulo of a byte over 31 symbols favours the
  // first ones by 1/8) would push the first symbols far beyond these bounds.
  for (const auto& [c, n] : seen) {
    EXPECT_GT(n, 850) << c;
    EXPECT_LT(n, 1220) << c;
  }
}

TEST(ReceiptCodeTest, TypedCodesAreNormalised) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"ABCD-EFGH", "ABCD-EFGH"}, {"abcd efgh", "ABCD-EFGH"},   {"ABCDEFGH", "ABCD-EFGH"},
      {" ab-cd ef-gh\t", "ABCD-EFGH"}, {"ABC", "ABC"}, {"ABCDEFGHJ", "ABCDEFGHJ"}, {"", ""},
  };
  // Letters are uppercased and spaces, tabs and dashes dropped. The dash returns only when eight
  // symbols remain, so "ABC" and a nine-symbol code come back without one.
  for (const auto& c : cases) EXPECT_EQ(NormalizeReceiptCode(c.typed), c.want) << c.typed;
}

TEST_F(FinishTest, ReceiptLookupForStaff) {
  const int64_t a = attempt(ani, T0 + 30 * Minute);
  answer(a, q1, "\"Jakarta\"", 1);
  auto r = Finish(*db_, ani, a, 1, T0);
  ASSERT_TRUE(r.has_value());
  // Staff type the code lowercase with a space for the dash, and FindReceipt normalises it.
  std::string typed = r->code.substr(0, 4) + " " + r->code.substr(5);
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto info = FindReceipt(*db_, typed);
  ASSERT_TRUE(info.has_value()) << typed;
  JsonWriter j;
  info->WriteJSON(j);
  // `server_seq` is 1 because the attempt held one answer. `finished_at` is the finishing time T0.
  EXPECT_EQ(j.str(), R"({"code":")" + r->code +
                         R"(","participant_no":"1001","name":"Ani","class_name":"IX-1","exam_title":"IPA",)"
                         R"("status":"finished","finished_at":)" + std::to_string(T0) +
                         R"(,"answered":1,"total":2,"server_seq":1})");
  auto missing = FindReceipt(*db_, "AAAA-AAAA");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrReceiptNotFound));
}

TEST_F(FinishTest, OverdueAttemptsCloseAfterTheToleranceEachOnItsOwn) {
  // Tolerance 200 s: 201 s after the deadline closes, 100 s after stays open.
  const int64_t overdue = attempt(ani, T0 - 201 * Second);
  const int64_t grace = attempt(budi, T0 - 100 * Second);
  // 300 s overdue but with grading broken: it is reported as failed and left open while the others
  // still close.
  const int64_t broken = attempt(student("1003", "Citra"), T0 - 300 * Second);
  const int64_t later = attempt(student("1004", "Dedi"), T0 - 250 * Second);
  answer(overdue, q1, "\"Jakarta\"", 1);
  answer(later, q2, "\"Bandung\"", 1);
  breakGrading(broken);

  auto out = CloseExpired(*db_, T0);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // Two close, the 201 s and 250 s ones. The 100 s one stays within the 200 s tolerance.
  EXPECT_EQ(out->closed, 2);
  ASSERT_EQ(out->failed.size(), 1u);
  EXPECT_EQ(out->failed[0].id, broken);
  EXPECT_NE(out->failed[0].error.text().find("nilai rusak"), std::string::npos) << out->failed[0].error.text();

  EXPECT_EQ(statusOf(overdue), "timed_out");
  EXPECT_EQ(column(overdue, "finished_at"), T0 - 201 * Second);  // the deadline, not the closing time
  EXPECT_EQ(earned(overdue), 1.0);
  EXPECT_EQ(statusOf(later), "timed_out");
  EXPECT_EQ(earned(later), 1.0);
  EXPECT_EQ(statusOf(grace), "in_progress");
  EXPECT_EQ(statusOf(broken), "in_progress");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores WHERE attempt_id = " + std::to_string(broken)), 0);
  // Closing by the job issues no receipt code.
  EXPECT_EQ(text("SELECT receipt_code FROM attempts WHERE id = " + std::to_string(overdue)), "<null>");

  // Repaired, the broken one closes on the next run; the one in its grace period still waits.
  exec("DROP TRIGGER broken_grade");
  // Five seconds later the grace attempt is 105 s past its deadline, still within tolerance.
  auto next = CloseExpired(*db_, T0 + 5 * Second);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->closed, 1);
  EXPECT_TRUE(next->failed.empty());
  EXPECT_EQ(statusOf(broken), "timed_out");
  EXPECT_EQ(statusOf(grace), "in_progress");
}

TEST(CloseFailureLogTest, OneLinePerAttemptEveryFewMinutes) {
  // An attempt's failure is logged again only after five minutes or when its error text changes.
  // One that stops failing is forgotten, so a later failure is news at once.
  system::FailureLog log(std::string(CloseFailureLine), 5 * Minute);
  const CloseOutcome one{0, {{7, Error("nilai rusak")}}};
  const CloseOutcome two{0, {{7, Error("nilai rusak")}, {8, Error("disk penuh")}}};
  const CloseOutcome changed{0, {{7, Error("kunci hilang")}}};
  const CloseOutcome none{};
  struct Step {
    const CloseOutcome* outcome;
    int64_t at;
    size_t lines;
  } steps[] = {
      {&one, 0, 1},                 // first failure: logged
      {&one, 5 * Second, 0},        // the next tick: quiet
      {&two, 10 * Second, 1},       // a second attempt failing: only that one
      {&two, 5 * Minute, 1},        // attempt 7 is due again, 8 is not
      {&changed, 5 * Minute + 5 * Second, 1},  // a new error is news at once
      {&none, 6 * Minute, 0},       // both closed: forgotten
      {&one, 6 * Minute + 5 * Second, 1},      // failing again is news
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto lines = log.Lines(steps[i].outcome->failed, steps[i].at);
    EXPECT_EQ(lines.size(), steps[i].lines) << "step " << i;
  }
  // With the default interval, the first failure gives one line carrying the attempt id and the
  // error text.
  auto lines = system::FailureLog(std::string(CloseFailureLine)).Lines(one.failed, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "gagal menutup attempt 7 yang waktunya habis: nilai rusak");
}

TEST_F(FinishTest, LateTolerance) {
  auto info = GetLateToleranceInfo(*db_);
  ASSERT_TRUE(info.has_value());
  // 200 s is the default when no setting row exists.
  EXPECT_EQ(info->seconds, 200);

  // What a stored row means: only whole numbers count, and they count as they are.
  struct Stored {
    std::string value;
    int64_t seconds;
  } stored[] = {{"30", 30}, {"900", 900}, {"abc", 200}, {"-5", 200}, {"1.5", 200}, {"", 200}};
  for (const auto& s : stored) {
    exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('late_tolerance_seconds', ?)", s.value);
    auto t = db_->Read([](db::Conn& c) { return LateTolerance(c); });
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, s.seconds) << s.value;
  }
  exec("DELETE FROM app_settings");

  // The setter accepts only 60–600 seconds, so 59, 601 and 0 are refused.
  for (int64_t bad : {59, 601, 0}) {
    auto r = SetLateTolerance(*db_, "admin", bad, T0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalidExam));
    EXPECT_EQ(r.error().text(), "Toleransi harus 60–600 detik.");
  }
  auto set = SetLateTolerance(*db_, "admin", 300, T0);
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'late_tolerance_seconds'"), "300");
  // The audit detail holds the old and new values.
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'sistem.toleransi_terlambat'"),
            R"({"detik_baru":300,"detik_lama":200})");
  ASSERT_TRUE(SetLateTolerance(*db_, "admin", 300, T0).has_value());  // no change, no audit
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);

  // Nobody's tolerance changes under them.
  const int64_t a = attempt(ani, T0 + Minute);
  // The change is refused while any attempt is in progress. `working` counts those attempts, and
  // the setting stays 300.
  auto running = SetLateTolerance(*db_, "admin", 200, T0);
  ASSERT_FALSE(running.has_value());
  EXPECT_TRUE(Is(running.error(), ErrAttemptsRunning));
  info = GetLateToleranceInfo(*db_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->working, 1);
  EXPECT_EQ(info->seconds, 300);

  // A longer tolerance keeps an overdue attempt open longer.
  exec("UPDATE attempts SET ends_at = ? WHERE id = ?", T0 - 250 * Second, a);
  auto out = CloseExpired(*db_, T0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->closed, 0);
  exec("UPDATE attempts SET status = 'finished' WHERE id = ?", a);

  ASSERT_TRUE(SetLateTolerance(*db_, "admin", 200, T0).has_value());
  // Setting the default removes the row, so `custom` reads false.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 0);  // the default is no row
  info = GetLateToleranceInfo(*db_);
  ASSERT_TRUE(info.has_value());
  JsonWriter j;
  info->WriteJSON(j);
  EXPECT_EQ(j.str(), R"({"seconds":200,"default":200,"min":60,"max":600,"custom":false,"working":0})");
}

TEST_F(FinishTest, LeavePageReportsAndTheLock) {
  const int64_t never = newExam("Tanpa kunci", 0);
  struct Case {
    std::string what;
    int64_t examId;
    std::string status;
    int64_t durationMs;
    bool locks;
    int64_t stored;
  } cases[] = {
      {"at the limit", exam, "in_progress", 5000, false, 5000},
      {"just over the limit", exam, "in_progress", 5001, true, 5001},
      {"limit off", never, "in_progress", 600'000, false, 600'000},
      {"finished attempt", exam, "finished", 60'000, false, 60'000},
      {"negative duration", exam, "in_progress", -300, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own student (participant numbers 201–205) and attempt, so every report is
    // that attempt's first.
    const int64_t s = student("20" + std::to_string(++n), c.what);
    const int64_t a = attempt(s, T0 + 30 * Minute, c.status, std::nullopt, c.examId);
    auto r = ReportViolation(*db_, s, a, c.durationMs, T0);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->locked, c.locks) << c.what;
    EXPECT_EQ(r->violations, 1) << c.what;
    EXPECT_EQ(count("SELECT duration_ms FROM violations WHERE attempt_id = " + std::to_string(a)), c.stored) << c.what;
    EXPECT_EQ(count("SELECT locked FROM violations WHERE attempt_id = " + std::to_string(a)), c.locks ? 1 : 0)
        << c.what;
    EXPECT_EQ(text("SELECT kind FROM violations WHERE attempt_id = " + std::to_string(a)), "keluar_halaman");
  }

  // A second lock keeps the first lock time; the state counts both reports.
  const int64_t a = attempt(ani, T0 + 30 * Minute);
  ASSERT_TRUE(ReportViolation(*db_, ani, a, 9000, T0).has_value());
  auto second = ReportViolation(*db_, ani, a, 9000, T0 + 10 * Second);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(column(a, "locked_at"), T0);
  auto state = GetLockState(*db_, ani, a);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->locked);
  EXPECT_EQ(state->violations, 2);

  // Another student's attempt is not there, for reporting or reading.
  auto foreign = ReportViolation(*db_, budi, a, 9000, T0);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(Is(foreign.error(), ErrAttemptNotFound));
  auto foreignState = GetLockState(*db_, budi, a);
  ASSERT_FALSE(foreignState.has_value());
  EXPECT_TRUE(Is(foreignState.error(), ErrAttemptNotFound));
  EXPECT_EQ(count("SELECT COUNT(*) FROM violations WHERE attempt_id = " + std::to_string(a)), 2);
}

TEST_F(FinishTest, Unlock) {
  const int64_t other = newExam("Susulan", 5);
  // The older attempt is finished and the newer one, of another exam, is in progress; both are
  // given lock times below.
  const int64_t old = attempt(ani, T0 - 60 * Minute, "finished", std::nullopt, exam, T0 - 120 * Minute);
  const int64_t latest = attempt(ani, T0 + 30 * Minute, "in_progress", std::nullopt, other, T0 - 10 * Minute);
  exec("UPDATE attempts SET locked_at = ? WHERE id = ?", T0 - 5 * Minute, latest);
  exec("UPDATE attempts SET locked_at = ? WHERE id = ?", T0 - 70 * Minute, old);
  // The second student's only attempt, never locked.
  attempt(budi, T0 + 30 * Minute);

  struct Case {
    std::string no;
    int64_t attemptId;
    const Sentinel* err;
  } refused[] = {
      {"1002", 0, &ErrNotLocked},         // Budi's only attempt is not locked
      {"1002", latest, &ErrAttemptNotFound},  // not one of Budi's attempts
      {"9999", 0, &ErrAttemptNotFound},   // no such student
  };
  for (const auto& c : refused) {
    auto s = UnlockStudentFor(*db_, "bu.rina", c.no, c.attemptId, T0);
    ASSERT_FALSE(s.has_value()) << c.no;
    EXPECT_TRUE(Is(s.error(), *c.err)) << c.no << ": " << s.error().text();
  }
  // Refusals write no audit rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

  // Without an id the latest attempt is the one; with one, that one.
  ASSERT_TRUE(UnlockStudentFor(*db_, "bu.rina", "1001", 0, T0).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts WHERE locked_at IS NOT NULL"), 1);
  // The audit detail records the lock time that was cleared, five minutes before T0.
  EXPECT_EQ(text("SELECT actor || ' ' || target || ' ' || detail FROM audit_log WHERE action = 'siswa.buka_kunci'"),
            "bu.rina 1001 {\"terkunci_sejak\":" + std::to_string(T0 - 5 * Minute) + "}");
  // Without an id only the newest attempt is considered, so the still-locked older attempt does
  // not count.
  auto twice = UnlockStudentFor(*db_, "bu.rina", "1001", 0, T0);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(Is(twice.error(), ErrNotLocked));
  // Named explicitly, the finished older attempt can still be unlocked.
  ASSERT_TRUE(UnlockStudentFor(*db_, "bu.rina", "1001", old, T0).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts WHERE locked_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 2);
}

TEST_F(FinishTest, StudentRoomsAreTheirRoomAndTheRoomsTheyAreStillWorkingIn) {
  const int64_t lab1 = exec("INSERT INTO rooms (name) VALUES ('Lab 1')");
  const int64_t lab2 = exec("INSERT INTO rooms (name) VALUES ('Lab 2')");
  const int64_t lab3 = exec("INSERT INTO rooms (name) VALUES ('Lab 3')");
  const int64_t cici = student("1003", "Cici", lab1);
  // This student's home room is Lab 1 and an in-progress attempt sits in Lab 2. The finished
  // attempt in Lab 3 does not count.
  attempt(cici, T0 + Minute, "in_progress", lab2);  // moved from Lab 2 to Lab 1 mid-exam
  attempt(cici, T0 - Minute, "finished", lab3, newExam("Lama", 5));
  const int64_t dodi = student("1004", "Dodi", lab1);
  attempt(dodi, T0 + Minute, "in_progress", lab1);

  struct Case {
    std::string no;
    std::set<int64_t> rooms;
    bool exists;
  } cases[] = {
      {"1003", {lab1, lab2}, true},
      {"1004", {lab1}, true},
      {"1001", {}, true},  // no room at all
      {"9999", {}, false},
  };
  for (const auto& c : cases) {
    auto r = proctor::studentRooms(*db_, c.no);
    ASSERT_TRUE(r.has_value()) << c.no;
    EXPECT_EQ(std::set<int64_t>(r->rooms.begin(), r->rooms.end()), c.rooms) << c.no;
    // Student 1004 is in Lab 1 both at home and in the attempt; the size check shows that room is
    // listed once.
    EXPECT_EQ(r->rooms.size(), c.rooms.size()) << c.no;
    EXPECT_EQ(r->exists, c.exists) << c.no;
  }
}

}  // namespace
}  // namespace tavi::exam
