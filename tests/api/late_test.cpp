// Late answers and old-device answers through the API: each proctor sees and decides only their
// rooms' answers, and a decision made twice at once is applied once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/proctoring_fixture.h"

namespace tavi::testing {
namespace {

// Proctoring fixture that adds late answers and old-device answers straight to the database and
// posts decisions on the late route.
class LateApi : public ProctoringApi {
 protected:
  // A late answer logged for the attempt; returns its log id.
  int64_t lateAnswer(int64_t attemptId, int64_t questionId, const std::string& value, int64_t clientSeq) {
    // client_seq fills server_seq too (?4 twice); each row is late, of session version 1, received
    // now.
    return insert(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, late, received_at)
                     VALUES (?1, ?2, ?3, ?4, ?4, 1, 1, ?5))",
                  attemptId, questionId, value, clientSeq, now);
  }
  // An old device's answer; returns the pending_merges id.
  int64_t oldDeviceAnswer(int64_t attemptId, int64_t questionId, const std::string& value, bool late) {
    // Rows go to pending_merges, not answer_log; the late flag decides whether the late route
    // lists them too.
    return insert(R"(INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at, late)
                     VALUES (?, ?, ?, 1, 1, ?, ?))",
                  attemptId, questionId, value, now, late);
  }
  // ids is spliced in as raw JSON array text, so callers can send negative or mixed ids.
  HttpResponse decide(const std::string& token, const std::string& action, const std::string& ids) {
    return call("POST", "/api/panel/proktor/late", token, R"({"action":")" + action + R"(","ids":)" + ids + "}");
  }
};

TEST_F(LateApi, EachProctorSeesAndDecidesOnlyTheirRooms) {
  // Both attempts timed out an hour ago, one in lab1 and one in lab2.
  const int64_t a = attempt(ani, now - Hour, lab1, "timed_out");
  const int64_t b = attempt(budi, now - Hour, lab2, "timed_out");
  const int64_t mine = lateAnswer(a, q[0], R"("Jakarta")", 1);
  const int64_t theirs = lateAnswer(b, q[0], R"("Bandung")", 1);
  const int64_t theirsOld = oldDeviceAnswer(b, q[1], R"("Medan")", true);

  auto list = call("GET", "/api/panel/proktor/late", rina);
  ASSERT_EQ(list.status, 200) << list.body;
  // rina sees only her room's answer; current is "—" because no answer is stored yet for that
  // question.
  EXPECT_EQ(list.body, R"({"late":[{"id":)" + std::to_string(mine) +
                           R"(,"participant_no":"1001","name":"Ani","room_id":)" + std::to_string(lab1) +
                           R"(,"exam_id":)" + std::to_string(exam) +
                           R"(,"room_name":"Lab 1","number":1,"late_value":"\"Jakarta\"","current":"—","received_at":)" +
                           std::to_string(now) + R"(,"ends_at":)" + std::to_string(now - Hour) +
                           R"(,"after_finish":false,"old_device":false}],"server_now":)" + std::to_string(now) +
                           R"(,"no_assignment":false})" "\n");
  // admin sees all three: two late answers and the late old-device answer.
  EXPECT_EQ(json(call("GET", "/api/panel/proktor/late", admin)).at("late").as_array().size(), 3u);

  // Naming another room's answers, waiting or already decided, is refused and changes nothing.
  const std::string refusedMsg = "Ada jawaban dari siswa di luar ruang tugasmu. Muat ulang halaman.";
  // Old-device answers are named on this route by their negated pending_merges id; a list mixing
  // an own and a foreign answer is refused whole.
  for (const std::string& ids : {"[" + std::to_string(mine) + "," + std::to_string(theirs) + "]",
                                "[" + std::to_string(-theirsOld) + "]"}) {
    ExpectApiError(decide(rina, "terima", ids), 403, "bukan_ruangmu", refusedMsg, ids);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM late_decisions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges WHERE decision IS NOT NULL"), 0);
  // The other room's proctor rejects its answer, which is now decided.
  ASSERT_EQ(decide(budiProctor, "tolak", "[" + std::to_string(theirs) + "]").status, 200);
  // Even decided, that answer is refused by room for rina, not reported as gone.
  ExpectApiError(decide(rina, "terima", "[" + std::to_string(theirs) + "]"), 403, "bukan_ruangmu", refusedMsg,
              "decided already, still another room's");

  // An unknown action, an empty list and a broken body all get the same 400.
  for (const char* body : {R"({"action":"ya","ids":[1]})", R"({"action":"terima","ids":[]})", "{"}) {
    ExpectApiError(call("POST", "/api/panel/proktor/late", rina, body), 400, "data_tidak_lengkap",
                "Pilih jawaban, lalu terima atau tolak.", body);
  }

  auto accepted = decide(rina, "terima", "[" + std::to_string(mine) + "]");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body, R"({"decided":1})" "\n");
  // Accepting copies the late value into the attempt's answers.
  EXPECT_EQ(text("SELECT value FROM answers WHERE attempt_id = " + std::to_string(a)), R"("Jakarta")");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores WHERE attempt_id = " + std::to_string(a)), 1)
      << "the timed-out attempt is regraded";
  // Accepting again gives 404, since the answer is already decided.
  ExpectApiError(decide(rina, "terima", "[" + std::to_string(mine) + "]"), 404, "tidak_ada_jawaban_terlambat",
              "Jawaban ini sudah diputuskan atau tidak ada lagi.", "decided a moment ago");

  insert("UPDATE exams SET grades_locked_at = 1");
  // With grades locked even admin's accept is refused with 409.
  ExpectApiError(decide(admin, "terima", "[" + std::to_string(-theirsOld) + "]"), 409, "nilai_dikunci",
              "Nilai ujian ini sudah dikunci (final). Minta admin membuka kunci jika memang harus diubah.", "locked");
}

TEST_F(LateApi, TwoProctorsDecidingOneAnswerAtOnceApplyItOnce) {
  const int64_t a = attempt(ani, now - Hour, lab1, "timed_out");
  const int64_t pending = oldDeviceAnswer(a, q[0], R"("dari hp lama")", true);
  const int64_t seqBefore = count("SELECT last_server_seq FROM attempts WHERE id = " + std::to_string(a));

  // Six requests, alternating between rina and admin.
  constexpr int Proctors = 6;
  std::atomic<int> ready{0};
  std::vector<int> status(Proctors);
  std::vector<std::thread> threads;
  for (int i = 0; i < Proctors; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and spins until all six are ready, so the requests start as
      // close together as possible.
      ++ready;
      while (ready.load() < Proctors) std::this_thread::yield();
      status[i] = decide(i % 2 == 0 ? rina : admin, "terima", "[" + std::to_string(-pending) + "]").status;
    });
  }
  for (auto& t : threads) t.join();
  // One request applies the decision; the other five get 404 as already decided.
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 404), Proctors - 1);
  // The accepted old-device answer enters answer_log once, with a negative client_seq.
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_log WHERE client_seq < 0"), 1);
  // last_server_seq rises by exactly one, so the answer was applied once.
  EXPECT_EQ(count("SELECT last_server_seq FROM attempts WHERE id = " + std::to_string(a)), seqBefore + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'siswa.terima_jawaban_terlambat'"), 1);
}

TEST_F(LateApi, OldDeviceAnswersOfAStudentAreMergedOrIgnored) {
  // The attempt is still in progress, ending in an hour.
  const int64_t a = attempt(ani, now + Hour, lab1);
  const int64_t first = oldDeviceAnswer(a, q[0], R"("satu")", false);
  oldDeviceAnswer(a, q[1], R"("dua")", false);
  const std::string path = "/api/panel/proktor/students/1001/merges";

  auto list = call("GET", path, rina);
  ASSERT_EQ(list.status, 200) << list.body;
  // The second pending_merges row is expected at first + 1.
  EXPECT_EQ(list.body, R"({"merges":[{"id":)" + std::to_string(first) +
                           R"(,"number":1,"old_value":"\"satu\"","current":"—","received_at":)" + std::to_string(now) +
                           R"(},{"id":)" + std::to_string(first + 1) +
                           R"(,"number":2,"old_value":"\"dua\"","current":"—","received_at":)" + std::to_string(now) +
                           "}]}\n");
  ExpectApiError(call("GET", "/api/panel/proktor/students/1002/merges", rina), 403, "bukan_ruangmu",
              "Siswa ini tidak berada di ruang tugasmu hari ini.", "another room's student");
  // terima is not a merges action; this route takes gabung or abaikan.
  ExpectApiError(call("POST", path, rina, R"({"action":"terima"})"), 400, "data_tidak_lengkap",
              "Pilih gabung atau abaikan.", "wrong action");

  auto merged = call("POST", path, rina, R"({"action":"gabung","ids":[)" + std::to_string(first) + "]}");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.body, R"({"decided":1})" "\n");
  // An empty ids list decides whatever is still waiting, here only the second row, so decided is
  // 1.
  auto rest = call("POST", path, rina, R"({"action":"abaikan","ids":[]})");
  EXPECT_EQ(rest.body, R"({"decided":1})" "\n");
  // Only the merged value is among the answers; the ignored one is not.
  EXPECT_EQ(text("SELECT group_concat(value) FROM answers WHERE attempt_id = " + std::to_string(a)), R"("satu")");
  // With nothing left waiting, gabung gets 404.
  ExpectApiError(call("POST", path, rina, R"({"action":"gabung","ids":[]})"), 404, "tidak_ada_jawaban_lama",
              "Tidak ada jawaban perangkat lama yang menunggu.", "nothing left");
}

}  // namespace
}  // namespace tavi::testing
