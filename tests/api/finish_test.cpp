// The end of an attempt through the API: finishing with a receipt that a proctor can look up, the
// heartbeat's attempt state, the background job that closes overdue attempts, leave-page reports
// with the proctor's unlock kept to their own rooms, and the late tolerance setting.
#include <gtest/gtest.h>

#include <cctype>

#include <boost/json/parse.hpp>

#include "config/zone.h"
#include "exam/finish.h"
#include "support/api_server.h"
#include "system/jobs.h"
#include "support/clock.h"

namespace tavi::testing {
namespace {


// Fixture for the finishing tests. It creates two staff, one with admin and proctor roles and one
// with only the proctor role, and two students placed in different rooms. It adds one exam whose
// session runs from an hour before `now` to four hours after it, and two one-point short-answer
// questions. Only lab1 is linked to the session with a proctor, so the proctor's rooms end at
// lab1.
class FinishApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone must be set before FromCivil so that the civil time is read in it. TearDown clears
    // it again so that later tests do not inherit it.
    zone::Set("WIB");
    // Every later time in these tests is an offset from this fixed instant, so the expected JSON
    // bodies can spell out exact numbers.
    now = zone::FromCivil(2027, 1, 4) + 8 * Hour;
    // The server clock is pinned to `now`, so server_now and finished_at come back equal to it,
    // not to wall-clock time.
    api.SetNow(now);
    api.AddStaff("kepsek", "rahasia1", "admin,proktor");
    api.AddStaff("bu.rina", "rahasia2", "proktor");
    admin = api.StaffToken("kepsek", "rahasia1");
    proctor = api.StaffToken("bu.rina", "rahasia2");
    lab1 = insert("INSERT INTO rooms (name) VALUES ('Lab 1')");
    lab2 = insert("INSERT INTO rooms (name) VALUES ('Lab 2')");
    ani = api.AddStudent("1001", "kunci1", "Ani");
    budi = api.AddStudent("1002", "kunci2", "Budi");
    // The room is set by SQL after AddStudent: the first student goes to lab1 and the second to
    // lab2. The unlock test depends on this split.
    insert("UPDATE students SET room_id = ? WHERE id = ?", lab1, ani);
    insert("UPDATE students SET room_id = ? WHERE id = ?", lab2, budi);
    aniToken = api.StudentToken("1001", "kunci1");
    budiToken = api.StudentToken("1002", "kunci2");

    exam = insert("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('IPA', 'IPA', 60, 0)");
    // The window is [now - 1 h, now + 4 h], so attempts created at `now` fall inside the running
    // session.
    session = insert("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'Sesi 1', ?, ?)", exam,
                     now - Hour, now + 4 * Hour);
    // No session_rooms row is written for lab2. A student in lab2 is therefore outside the
    // proctor's assigned rooms.
    insert("INSERT INTO session_rooms (session_id, room_id, proctor) VALUES (?, ?, 'bu.rina')", session, lab1);
    // The two questions sit at positions 1 and 2 with one point each. Receipts therefore report
    // total 2.
    q1 = question(1, "Jakarta");
    q2 = question(2, "Bandung");
  }
  void TearDown() override { zone::Set(""); }

  // Runs one statement in a write transaction and returns LastInsertId. For the UPDATE calls that
  // id is meaningless and callers ignore it.
  template <class... A>
  int64_t insert(std::string_view sql, A&&... args) {
    auto id = api.DB().Write([&](db::Conn& c) -> Result<int64_t> {
      if (auto s = c.Run(sql, std::forward<A>(args)...); !s) return Fail(s.error());
      return c.LastInsertId();
    });
    // gtest evaluates the streamed message only when the check fails, so error() is read only when
    // there is an error. A failure is non-fatal and yields id 0.
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or(0);
  }
  int64_t question(int position, const std::string& key) {
    // The key is stored as a JSON array of one string. For example, "Jakarta" becomes ["Jakarta"].
    const int64_t q = insert(
        "INSERT INTO questions (type, body, answer_key, created_at) VALUES ('short_answer', 'Ibu kota?', ?, 0)",
        "[\"" + key + "\"]");
    insert("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, ?, 1)", exam, q, position);
    return q;
  }
  // Inserts an attempt directly, started ten minutes before `now` with seed 1. endsAt is the
  // deadline that the heartbeat reports and that the close job compares against.
  int64_t attempt(int64_t studentId, int64_t endsAt, int64_t room) {
    return insert(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at, room_id)
                     VALUES (?, ?, ?, 1, ?, ?, ?))",
                  exam, session, studentId, now - 10 * Minute, endsAt, room);
  }
  // An answer the server has acknowledged: its log row and the official answer.
  void answer(int64_t attemptId, int64_t questionId, const std::string& value, int64_t clientSeq) {
    // ?4 fills both client_seq and server_seq, so the server sequence equals the client's. Finish
    // checks its last_client_seq against this.
    insert(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, received_at)
              VALUES (?1, ?2, ?3, ?4, ?4, 1, 0))",
           attemptId, questionId, value, clientSeq);
    // INSERT OR REPLACE makes a later answer to the same question overwrite the official one,
    // while the log keeps both rows.
    insert(R"(INSERT OR REPLACE INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
              VALUES (?1, ?2, ?3, ?4, ?4, 0))",
           attemptId, questionId, value, clientSeq);
  }

  // Opens a new client for each call and always sends the bearer token with a JSON content type.
  // An empty body is the default.
  HttpResponse call(std::string_view method, const std::string& path, const std::string& token,
                    std::string_view body = {}) {
    auto c = api.Client();
    HeaderList h = Bearer(token);
    h.emplace_back("Content-Type", "application/json");
    return c.Request(method, path, body, h);
  }
  std::string attemptPath(int64_t id, const std::string& tail) {
    return "/api/student/attempt/" + std::to_string(id) + "/" + tail;
  }

  ApiServer api;
  int64_t now = 0, lab1 = 0, lab2 = 0, ani = 0, budi = 0, exam = 0, session = 0, q1 = 0, q2 = 0;
  std::string admin, proctor, aniToken, budiToken;
};

TEST_F(FinishApi, StudentFinishesWithAReceiptThatAProctorFinds) {
  const int64_t a = attempt(ani, now + 50 * Minute, lab1);
  // The value is JSON-encoded, hence the inner quotes. It matches q1's key, so this answer counts
  // as answered.
  answer(a, q1, "\"Jakarta\"", 1);

  // The same 404 and message cover another student's attempt and a non-numeric id. A foreign
  // attempt looks exactly like a missing one.
  const std::string notFound = "Data ujianmu tidak ditemukan. Muat ulang halaman.";
  struct Case {
    std::string what, path, token, body;
    int status;
    std::string code, message;
  } refused[] = {
      {"another student's attempt", attemptPath(a, "finish"), budiToken, R"({"last_client_seq":1})", 404,
       "ujian_tidak_ditemukan", notFound},
      {"id not a number", "/api/student/attempt/abc/finish", aniToken, R"({"last_client_seq":1})", 404,
       "ujian_tidak_ditemukan", notFound},
      {"broken body", attemptPath(a, "finish"), aniToken, "{", 400, "data_tidak_lengkap",
       "Data tidak lengkap. Muat ulang halaman."},
      {"number as text", attemptPath(a, "finish"), aniToken, R"({"last_client_seq":"2"})", 400, "data_tidak_lengkap",
       "Data tidak lengkap. Muat ulang halaman."},
      {"an answer still on its way", attemptPath(a, "finish"), aniToken, R"({"last_client_seq":2})", 409,
       "belum_sinkron", "Masih ada jawaban yang belum sampai ke server. Tunggu sebentar."},
      {"another student's lock", attemptPath(a, "lock"), budiToken, "", 404, "ujian_tidak_ditemukan", notFound},
      {"another student's report", attemptPath(a, "violation"), budiToken, R"({"duration_ms":9000})", 404,
       "ujian_tidak_ditemukan", notFound},
  };
  // The lock endpoint is read with GET, and every other case is POSTed.
  for (const auto& c : refused) {
    auto r = call(c.path.ends_with("lock") ? "GET" : "POST", c.path, c.token, c.body);
    ExpectApiError(r, c.status, c.code, c.message, c.what);
  }

  // The server has acknowledged only seq 1 so far, which is why the claim of 2 above got 409
  // belum_sinkron. This null answer raises the server seq to 2 but does not count as answered:
  // answered 1, total 2.
  answer(a, q2, "null", 2);
  auto done = call("POST", attemptPath(a, "finish"), aniToken, R"({"last_client_seq":2})");
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string code(boost::json::parse(done.body).at("receipt").at("code").as_string());
  // The code is nine characters with a dash at index 4, as the retyping below assumes.
  ASSERT_EQ(code.size(), 9u);
  // The whole body is compared, including key order and the trailing newline. finished_at is `now`
  // because the clock is pinned.
  EXPECT_EQ(done.body, R"({"receipt":{"code":")" + code + R"(","finished_at":)" + std::to_string(now) +
                           R"(,"answered":1,"total":2}})" "\n");
  // Finishing a finished attempt returns the same receipt byte for byte, including the same code.
  auto again = call("POST", attemptPath(a, "finish"), aniToken, R"({"last_client_seq":2})");
  EXPECT_EQ(again.body, done.body);

  // Read off a phone screen: lower case, no dash.
  std::string typed = code.substr(0, 4) + code.substr(5);
  // The proctor lookup has to accept this lowercase, dashless form and still return the canonical
  // dashed code.
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto found = call("GET", "/api/panel/proktor/receipts/" + typed, proctor);
  ASSERT_EQ(found.status, 200) << found.body;
  // server_seq 2 is the highest sequence acknowledged for the attempt, counting the null answer.
  EXPECT_EQ(found.body, R"({"receipt":{"code":")" + code +
                            R"(","participant_no":"1001","name":"Ani","class_name":"IX-1","exam_title":"IPA",)"
                            R"("status":"finished","finished_at":)" + std::to_string(now) +
                            R"(,"answered":1,"total":2,"server_seq":2}})" "\n");
  // The well-formed code AAAA-AAAA is refused with its own resi_tidak_ditemukan 404.
  ExpectApiError(call("GET", "/api/panel/proktor/receipts/AAAA-AAAA", proctor), 404, "resi_tidak_ditemukan",
              "Kode resi tidak ditemukan. Periksa lagi penulisannya.", "unknown receipt");
}

TEST_F(FinishApi, HeartbeatCarriesTheAttemptStateAndTheJobClosesOverdueAttempts) {
  // The deadline is five minutes out. The job test below steps the clock relative to it.
  const int64_t deadline = now + 5 * Minute;
  const int64_t a = attempt(ani, deadline, lab1);
  // This attempt belongs to the other student. It is used to show that the heartbeat ignores a
  // foreign attempt_id.
  const int64_t b = attempt(budi, now + 50 * Minute, lab2);
  answer(a, q1, "\"Jakarta\"", 1);

  // The heartbeat returns the attempt state when attempt_id is the caller's own attempt.
  // lock_after_ms 5000 matches the violation threshold tested further down.
  auto beat = call("POST", "/api/student/heartbeat", aniToken, R"({"pending":3,"attempt_id":)" + std::to_string(a) + "}");
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_EQ(beat.body, R"({"server_now":)" + std::to_string(now) + R"(,"mode":"lan","attempt":{"ends_at":)" +
                           std::to_string(deadline) + R"(,"status":"in_progress","locked":false,"lock_after_ms":5000}})"
                           "\n");
  // The pending count from the body is stored in the presence snapshot, keyed by student id.
  EXPECT_EQ(api.Server().Presence().Snapshot()[ani].pending, 3);

  // Somebody else's attempt, or none, leaves the state out; a broken body is refused.
  auto foreign = call("POST", "/api/student/heartbeat", aniToken, R"({"pending":0,"attempt_id":)" + std::to_string(b) + "}");
  EXPECT_EQ(foreign.body, R"({"server_now":)" + std::to_string(now) + R"(,"mode":"lan"})" "\n");
  // pending sent as a string is refused with 400.
  ExpectApiError(call("POST", "/api/student/heartbeat", aniToken, R"({"pending":"x"})"), 400, "data_tidak_lengkap",
              "Data tidak lengkap.", "heartbeat body");

  // The job as the server runs it: 201 s past the deadline (tolerance 200 s) the attempt closes.
  system::BackgroundJobs jobs;
  jobs.Add(exam::CloseExpiredJob(api.DB()));
  // This is exactly 200 s past the deadline, still within tolerance, so the attempt stays open.
  // Closing needs the deadline to be strictly exceeded.
  api.SetNow(deadline + 200 * Second);
  jobs.Tick(api.Now());
  auto open = call("POST", "/api/student/heartbeat", aniToken, R"({"pending":0,"attempt_id":)" + std::to_string(a) + "}");
  EXPECT_NE(open.body.find(R"("status":"in_progress")"), std::string::npos) << open.body;

  // At 201 s past the deadline the tick closes the attempt, and the heartbeat then reports
  // timed_out.
  api.SetNow(deadline + 201 * Second);
  jobs.Tick(api.Now());
  auto closed = call("POST", "/api/student/heartbeat", aniToken, R"({"pending":0,"attempt_id":)" + std::to_string(a) + "}");
  EXPECT_NE(closed.body.find(R"("status":"timed_out")"), std::string::npos) << closed.body;
  // Closing also grades the attempt. q1's answer matches its key, so earned is 1.0 and the
  // unanswered q2 adds nothing.
  auto earned = api.DB().Read([&](db::Conn& c) -> Result<double> {
    auto row = c.QueryRow("SELECT earned FROM attempt_scores WHERE attempt_id = ?", a);
    if (!row) return Fail(row.error());
    return row->Real(0);
  });
  ASSERT_TRUE(earned.has_value()) << "not graded: " << earned.error().text();
  EXPECT_EQ(*earned, 1.0);

  // Pressing finish afterwards gives the receipt with the deadline as finishing time.
  auto done = call("POST", attemptPath(a, "finish"), aniToken, R"({"last_client_seq":1})");
  ASSERT_EQ(done.status, 200) << done.body;
  // finished_at is the deadline, not the current clock value of deadline + 201 s.
  EXPECT_EQ(boost::json::parse(done.body).at("receipt").at("finished_at").as_int64(), deadline);
}

TEST_F(FinishApi, LeavingThePageLocksAndOnlyTheProctorOfTheRoomUnlocks) {
  const int64_t a = attempt(ani, now + 50 * Minute, lab1);
  // The other student's attempt exists but never reports leaving the page. This lets the admin
  // case below reach 409 tidak_terkunci instead of "no attempt".
  attempt(budi, now + 50 * Minute, lab2);
  api.AddStudent("1003", "kunci3", "Cici");  // in no room at all

  // 5000 ms is not over the limit, so the screen stays unlocked. 5001 ms locks it. Each report
  // adds to the violation count either way.
  auto shortAway = call("POST", attemptPath(a, "violation"), aniToken, R"({"duration_ms":5000})");
  EXPECT_EQ(shortAway.body, "{\"locked\":false,\"violations\":1}\n");
  auto longAway = call("POST", attemptPath(a, "violation"), aniToken, R"({"duration_ms":5001})");
  EXPECT_EQ(longAway.body, "{\"locked\":true,\"violations\":2}\n");
  // Reading the lock state does not add a violation. The count stays 2.
  EXPECT_EQ(call("GET", attemptPath(a, "lock"), aniToken).body, "{\"locked\":true,\"violations\":2}\n");
  ExpectApiError(call("POST", attemptPath(a, "violation"), aniToken, "[1"), 400, "data_tidak_lengkap",
              "Data tidak lengkap.", "violation body");

  // Unlock is addressed by participant number. The attempt query parameter is optional.
  const std::string unlock = "/api/panel/proktor/students/";
  struct Case {
    std::string what, path, token;
    int status;
    std::string code, message;
  } refused[] = {
      {"a student of another room", unlock + "1002/unlock", proctor, 403, "bukan_ruangmu",
       "Siswa ini tidak berada di ruang tugasmu hari ini."},
      {"a student without a room", unlock + "1003/unlock", proctor, 403, "bukan_ruangmu",
       "Siswa ini tidak berada di ruang tugasmu hari ini."},
      {"no such student", unlock + "9999/unlock", proctor, 404, "siswa_tidak_ditemukan",
       "Siswa dengan nomor peserta itu tidak ada."},
      {"administrator, no attempt", unlock + "1003/unlock", admin, 404, "siswa_tidak_ditemukan",
       "Siswa ini belum mulai ujian."},
      {"another student's attempt id", unlock + "1001/unlock?attempt=" + std::to_string(a + 1), proctor, 404,
       "siswa_tidak_ditemukan", "Siswa ini belum mulai ujian."},
      {"not locked", unlock + "1002/unlock", admin, 409, "tidak_terkunci", "Layar siswa ini tidak sedang terkunci."},
  };
  // These cases show the checks for the proctor: another room or no room gives 403, and an unknown
  // number gives 404 before any room check. The admin has no room restriction and gets past to the
  // missing-attempt or not-locked answers. The a + 1 case treats the next inserted attempt id, the
  // other student's, as not belonging to 1001.
  for (const auto& c : refused) ExpectApiError(call("POST", c.path, c.token), c.status, c.code, c.message, c.what);

  auto ok = call("POST", unlock + "1001/unlock?attempt=" + std::to_string(a), proctor);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  // Unlocking clears only the lock. The violation count stays at 2.
  EXPECT_EQ(call("GET", attemptPath(a, "lock"), aniToken).body, "{\"locked\":false,\"violations\":2}\n");
  // Without the attempt parameter the already unlocked screen gives 409.
  ExpectApiError(call("POST", unlock + "1001/unlock", proctor), 409, "tidak_terkunci",
              "Layar siswa ini tidak sedang terkunci.", "unlocked twice");
}

TEST_F(FinishApi, LateToleranceIsChangedOnlyWhileNobodyWorks) {
  const std::string path = "/api/panel/admin/late-tolerance";
  // 200 s is the default tolerance, the same one the close job applied in the heartbeat test.
  // "working" counts attempts in progress.
  EXPECT_EQ(call("GET", path, admin).body,
            "{\"seconds\":200,\"default\":200,\"min\":60,\"max\":600,\"custom\":false,\"working\":0}\n");
  ExpectApiError(call("PUT", path, admin, "{"), 400, "data_tidak_lengkap", "Isi toleransi dalam detik.", "broken body");
  ExpectApiError(call("PUT", path, admin, R"({"seconds":601})"), 400, "isian_tidak_valid", "Toleransi harus 60–600 detik.",
              "too long");
  // One attempt in progress is enough to block the change with 409.
  const int64_t a = attempt(ani, now + 50 * Minute, lab1);
  ExpectApiError(call("PUT", path, admin, R"({"seconds":300})"), 409, "ujian_berjalan",
              "Ada siswa yang sedang mengerjakan ujian. Toleransi tidak boleh diubah di tengah ujian; coba lagi setelah "
              "semua selesai.",
              "an attempt in progress");
  // last_client_seq 0 matches an attempt with no answers, so finishing succeeds. That leaves no
  // one working, and the PUT is then accepted. custom becomes true while default stays 200.
  ASSERT_EQ(call("POST", attemptPath(a, "finish"), aniToken, R"({"last_client_seq":0})").status, 200);
  auto set = call("PUT", path, admin, R"({"seconds":300})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"seconds\":300,\"default\":200,\"min\":60,\"max\":600,\"custom\":true,\"working\":0}\n");
}

}  // namespace
}  // namespace tavi::testing
