// A student's evidence: every answer the server received for each question, what became of it,
// old-device answers in receive order, and the audit entries about the student.
#include <gtest/gtest.h>

#include "report/evidence.h"
#include "results/fixture.h"

namespace tavi::report {
namespace {

// Fixture that writes answer_log, answers and late_decisions rows straight into the database, so
// each test can set up exactly the receive history that StudentEvidence has to explain.
class EvidenceTest : public ResultsTest {
 protected:
  // The session version is bound before late, so the argument order differs from the column list.
  // The return value is used further down as a late decision's log_id.
  int64_t log(int64_t attemptId, int64_t questionId, const std::string& value, int64_t clientSeq, int64_t serverSeq,
              int64_t at, bool late = false, int64_t version = 1) {
    return exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version,
                                          late, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?))",
                attemptId, questionId, value, clientSeq, serverSeq, version, late, at);
  }
  // Marks which received answer is official. The tests pass the same client_seq and server_seq
  // pair as the matching log call.
  void official(int64_t attemptId, int64_t questionId, const std::string& value, int64_t clientSeq,
                int64_t serverSeq) {
    exec(R"(INSERT OR REPLACE INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
            VALUES (?, ?, ?, ?, ?, 0))",
         attemptId, questionId, value, clientSeq, serverSeq);
  }
  // gtest only evaluates the streamed e.error() when the expectation fails, so it is never read
  // from a value. On failure an empty Evidence comes back and the later ASSERTs report the
  // problem.
  Evidence must(const std::string& no) {
    auto e = StudentEvidence(*db_, no);
    EXPECT_TRUE(e.has_value()) << e.error().text();
    return e.value_or(Evidence{});
  }
};

// Flattens a question's entry statuses in their returned order, so that a whole sequence can be
// compared in one expectation.
std::vector<std::string> statuses(const EvidenceQuestion& q) {
  std::vector<std::string> out;
  for (const auto& e : q.entries) out.push_back(e.status);
  return out;
}

TEST_F(EvidenceTest, EveryReceivedAnswerWithWhatBecameOfIt) {
  const int64_t exam = addExam("IPA");
  // The 130-character body is there to test trimming: the evidence keeps 120 characters and
  // appends an ellipsis (see the body check below).
  const auto typed = addQuestion(exam, 1, "short_answer", {}, 1, std::string(130, 'x'), R"(["Jakarta"])");
  const auto late = addQuestion(exam, 2, "short_answer", {}, 1, "Ibu kota?", R"(["Jakarta"])");
  const auto merged = addQuestion(exam, 3, "short_answer", {}, 1, "Gunung?", R"(["Merapi"])");
  // No rows are logged for this essay, so it must come back with no entries and "—" as its
  // official answer.
  addQuestion(exam, 4, "essay");
  const int64_t ani = addStudent("A001", "Ani", "9A");
  const int64_t a = addAttempt(exam, ani);

  // Three on-time answers: the last is official.
  log(a, typed.id, R"("jak")", 1, 1, 100);
  log(a, typed.id, R"("jakar")", 2, 2, 200);
  log(a, typed.id, R"("Jakarta")", 3, 3, 300);
  // Official is seq 3, so the two earlier on-time answers read as replaced and the third as
  // official.
  official(a, typed.id, R"("Jakarta")", 3, 3);
  // On time, then three late answers: accepted (official), refused, still waiting.
  log(a, late.id, R"("Bandung")", 4, 4, 100);
  const int64_t accepted = log(a, late.id, R"("Jakarta")", 5, 5, 400, true);
  const int64_t refused = log(a, late.id, R"("Medan")", 6, 6, 500, true);
  exec("INSERT INTO late_decisions (log_id, decision, decided_by, decided_at) VALUES (?, 'terima', 'p', 1)", accepted);
  exec("INSERT INTO late_decisions (log_id, decision, decided_by, decided_at) VALUES (?, 'tolak', 'p', 1)", refused);
  // The official answer is the late row the proctor accepted, not the last one received.
  official(a, late.id, R"("Jakarta")", 5, 5);
  log(a, late.id, R"("Surabaya")", 7, 7, 600, true);
  // An on-time answer, an old-device answer merged by the proctor (official), one ignored between
  // them in receive order, and one still waiting.
  log(a, merged.id, R"("Bromo")", 8, 8, 100);
  // pending_merges rows have no server_seq. The expected order Bromo(100), Semeru(150),
  // Merapi(200), Rinjani(900) follows received_at, not client_seq or insertion order.
  exec(R"(INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at, decision)
          VALUES (?, ?, '"Semeru"', 2, 1, 150, 'abaikan'), (?, ?, '"Rinjani"', 3, 1, 900, NULL),
                 (?, ?, '"Merapi"', 1, 1, 200, 'gabung'))",
       a, merged.id, a, merged.id, a, merged.id);
  // This merged copy has client_seq -1 and session version 2. The expected list has only four
  // entries, so it does not show as an entry of its own; the official mark lands on the 'gabung'
  // merge row.
  log(a, merged.id, R"("Merapi")", -1, 9, 250, false, 2);
  official(a, merged.id, R"("Merapi")", -1, 9);
  // Only the entry whose target is A001 may appear in the activity, and its detail must be passed
  // through verbatim.
  exec(R"(INSERT INTO audit_log (actor, action, target, detail, created_at) VALUES
          ('p', 'reset_siswa', 'A001', '{"x":1}', 50), ('p', 'reset_siswa', 'B002', '{}', 60))");

  Evidence e = must("A001");
  ASSERT_EQ(e.attempts.size(), 1u);
  const auto& qs = e.attempts[0].questions;
  ASSERT_EQ(qs.size(), 4u);
  EXPECT_EQ(qs[0].body, std::string(120, 'x') + "…");
  EXPECT_EQ(qs[0].official, "Jakarta");
  EXPECT_EQ(statuses(qs[0]), (std::vector<std::string>{"diganti jawaban yang lebih baru",
                                                       "diganti jawaban yang lebih baru", "RESMI · diterima"}));
  EXPECT_EQ(statuses(qs[1]),
            (std::vector<std::string>{"diganti jawaban yang lebih baru", "RESMI · terlambat, diterima proktor",
                                      "terlambat, ditolak proktor", "terlambat, menunggu keputusan proktor"}));
  EXPECT_EQ(statuses(qs[2]),
            (std::vector<std::string>{"diganti jawaban yang lebih baru",
                                      "perangkat lama, diabaikan proktor", "RESMI · perangkat lama, digabung proktor",
                                      "perangkat lama, menunggu keputusan proktor"}));
  // The second entry is the ignored merge, which has no server sequence, so it reports 0.
  EXPECT_EQ(qs[2].entries[1].serverSeq, 0);
  EXPECT_EQ(qs[2].entries[1].answer, "Semeru");
  EXPECT_TRUE(qs[3].entries.empty());
  EXPECT_EQ(qs[3].official, "—");
  ASSERT_EQ(e.activity.size(), 1u);
  EXPECT_EQ(e.activity[0].detail, R"({"x":1})");

  // Once the grades are locked, a late answer still waiting is never graded.
  exec("UPDATE exams SET grades_locked_at = 1 WHERE id = ?", exam);
  e = must("A001");
  EXPECT_EQ(e.attempts[0].questions[1].entries[3].status, "terlambat, tidak dinilai (nilai sudah dikunci)");
}

TEST_F(EvidenceTest, StudentWithoutAttemptsAndExactNumbers) {
  addStudent("A001", "Ani", "9A");
  Evidence e = must("A001");
  EXPECT_TRUE(e.attempts.empty());
  JsonWriter j;
  e.WriteJSON(j);
  // An exact string, so field order, the empty room_name and the empty arrays are all fixed.
  EXPECT_EQ(j.str(), R"({"participant_no":"A001","name":"Ani","class_name":"9A","room_name":"","attempts":[],"activity":[]})");
  // Participant numbers are matched case-sensitively, so "a001" is reported as not found.
  auto lower = StudentEvidence(*db_, "a001");
  ASSERT_FALSE(lower.has_value());
  EXPECT_TRUE(Is(lower.error(), ErrEvidenceStudentNotFound));
}

}  // namespace
}  // namespace tavi::report
