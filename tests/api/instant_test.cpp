// A teacher's instant exam through the API: created for her class, started by a student with its
// token, watched and managed from her monitor, closed and read; and every route of it refused to
// anybody but her, before anything changes.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "config/zone.h"
#include "support/api_server.h"
#include "support/clock.h"

namespace tavi::testing {
namespace {


// Fixture for the instant-exam routes: a pinned clock, bu.sari and pak.andi with the guru role,
// kepsek with admin and proktor but not guru, bu.rina with proktor only, students 1001 and 1002 in
// X-1 and 2001 in X-2, and package 1 holding one question, owned by bu.sari. The helpers run SQL,
// read single integers and wrap bearer-token HTTP calls.
class InstantApi : public ::testing::Test {
 protected:
  void SetUp() override {
    zone::Set("WIB");
    // The clock is pinned and handed to the server, so every time the server reports can be
    // checked as an exact offset of now, e.g. ends_at == now + 60 * Minute.
    now = zone::FromCivil(2027, 1, 4) + 10 * Hour;
    api.SetNow(now);
    api.AddStaff("bu.sari", "rahasia1", "guru");
    api.AddStaff("pak.andi", "rahasia2", "guru");
    // kepsek has no guru role, so the ownership test can show a refusal by role alone, apart from
    // the ownership refusal a teacher meets.
    api.AddStaff("kepsek", "rahasia3", "admin,proktor");
    api.AddStaff("bu.rina", "rahasia4", "proktor");
    sari = api.StaffToken("bu.sari", "rahasia1");
    andi = api.StaffToken("pak.andi", "rahasia2");
    admin = api.StaffToken("kepsek", "rahasia3");
    proctor = api.StaffToken("bu.rina", "rahasia4");
    ani = api.AddStudent("1001", "kunci1", "Ani", "X-1");
    budi = api.AddStudent("1002", "kunci2", "Budi", "X-1");
    // This student's id is not kept: she exists only to show that a student outside the exam's
    // classes is neither listed on the monitor nor reachable from it.
    api.AddStudent("2001", "kunci3", "Cici", "X-2");
    // Only 1002 gets a stored initial password, so the password route has a value to return for
    // 1002, while 1001 is expected to get the 409 for an unknown password.
    run("UPDATE students SET initial_password = 'kunci2' WHERE participant_no = '1002'");
    aniToken = api.StudentToken("1001", "kunci1");
    // Question 1 and package 1 are the ids that create() sends as package_id, with the question at
    // position 1 worth 1 point.
    run("INSERT INTO questions (id, type, body, created_at) VALUES (1, 'short_answer', 'Ibu kota?', 0)");
    run("INSERT INTO packages (id, name, subject, created_by, created_at, updated_at) "
        "VALUES (1, 'Kuis IPS', 'IPS', 'bu.sari', 0, 0)");
    run("INSERT INTO package_questions (package_id, question_id, position, points) VALUES (1, 1, 1, 1)");
  }
  // The zone is cleared so the one set in SetUp does not carry into other tests.
  void TearDown() override { zone::Set(""); }

  // Runs the statement in a write transaction and fails with the database's error text; as a gtest
  // ASSERT inside a void helper, it ends only this helper, not the calling test.
  void run(const std::string& sql) {
    auto s = api.DB().Write([&](db::Conn& c) { return c.Run(sql); });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // Reads one integer; -1 stands for a failed query or an absent or NULL value, so a missing row
  // never compares equal to a real 0.
  int64_t count(const std::string& sql) {
    auto n = api.DB().Read([&](db::Conn& c) { return c.QueryInt(sql); });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }
  HttpResponse call(const std::string& token, std::string_view method, const std::string& path,
                    const std::string& body = "") {
    return api.Client().Request(std::string(method), path, body, Bearer(token));
  }
  static boost::json::value json(const HttpResponse& r) { return boost::json::parse(r.body); }
  // On any status but 200 this returns a null JSON value, so the caller's next at() throws and the
  // test fails there instead of reading an error body as data.
  boost::json::value ok(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json(r) : boost::json::value();
  }

  // Bu Sari's quiz for class X-1; returns its id.
  int64_t create(int duration = 30) {
    // The title is sent empty; the first test expects the listed title to be the package's name.
    auto r = call(sari, "POST", "/api/panel/guru/instant",
                  fmt::format(R"({{"package_id":1,"title":"","duration_minutes":{},"classes":["X-1"]}})", duration));
    return ok(r).at("id").as_int64();
  }
  // Reads the same GET that serves the form and keeps only its exams array; pak.andi's list stays
  // empty, so each teacher sees only exams she created.
  boost::json::value listed(const std::string& token) {
    return ok(call(token, "GET", "/api/panel/guru/instant")).at("exams");
  }

  ApiServer api;
  // ani holds the student's numeric id for SQL that needs it rather than the participant number.
  int64_t now = 0, ani = 0, budi = 0;
  std::string sari, andi, admin, proctor, aniToken;
};

TEST_F(InstantApi, TeacherRunsHerQuizFromStartToResults) {
  // The form's lists: classes, packages, and the students she may name.
  auto form = ok(call(sari, "GET", "/api/panel/guru/instant"));
  EXPECT_EQ(form.at("packages").at(0).at("name").as_string(), "Kuis IPS");
  // Both classes are offered, X-1 and X-2.
  EXPECT_EQ(form.at("classes").as_array().size(), 2u);
  EXPECT_TRUE(form.at("exams").as_array().empty());
  // The student list holds all three students, from both classes, not only one class's.
  EXPECT_EQ(ok(call(sari, "GET", "/api/panel/guru/instant/students")).at("students").as_array().size(), 3u);
  // A body that is not JSON is refused as a broken form, and nothing is created, as the empty
  // exams list showed before.
  ExpectApiError(call(sari, "POST", "/api/panel/guru/instant", "{"), 400, "data_tidak_lengkap",
                 "Data ujian rusak. Muat ulang halaman.");
  // An empty class list is refused even when excluded numbers are given, so excluded numbers alone
  // never define the participants.
  ExpectApiError(call(sari, "POST", "/api/panel/guru/instant",
                      R"({"package_id":1,"duration_minutes":30,"classes":[],"excluded":["1001"]})"),
                 400, "isian_tidak_valid",
                 "Pilih kelas atau isi nomor peserta. Ujian instan tidak boleh untuk semua siswa.");

  const int64_t id = create();
  auto exam = listed(sari).at(0);
  EXPECT_EQ(exam.at("title").as_string(), "Kuis IPS");
  EXPECT_EQ(exam.at("status").as_string(), "berlangsung");
  // The exam's ends_at is an hour after now although the duration is 30 minutes; the student's own
  // attempt end, checked below, follows the duration instead.
  EXPECT_EQ(exam.at("ends_at").as_int64(), now + 60 * Minute);
  const std::string token(exam.at("token").as_string());
  EXPECT_TRUE(listed(andi).as_array().empty());
  // After the one create, exactly one exam is reported as running.
  EXPECT_EQ(ok(call(sari, "GET", "/api/panel/guru/instant/live")).at("running").as_int64(), 1);

  // Ani starts with the token; no room needs to be open.
  auto start = call(aniToken, "POST", "/api/student/attempt/start", fmt::format(R"({{"token":"{}"}})", token));
  // The student starts through her own route with only the token, and the attempt id is kept to
  // match the monitor row.
  const int64_t attempt = ok(start).at("attempt").at("id").as_int64();

  // The monitor: Ani working, Budi a participant who has not started, Cici of another class absent.
  const std::string monitor = fmt::format("/api/panel/guru/instant/{}/monitor/students", id);
  // Only X-1 students appear, 1001 first with her attempt; 1002 has an empty attempt_status
  // because he has not started, and 2001 of X-2 is left out.
  auto rows = ok(call(sari, "GET", monitor)).at("students").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("participant_no").as_string(), "1001");
  EXPECT_EQ(rows[0].at("attempt_id").as_int64(), attempt);
  EXPECT_EQ(rows[1].at("attempt_status").as_string(), "");

  // More time for Ani alone, then for everybody working.
  auto more = ok(call(sari, "POST", monitor + "/1001/extend", R"({"minutes":10})"));
  // The attempt ended at now + 30 minutes, the duration; ten more minutes give now + 40, still
  // inside the exam's now + 60.
  EXPECT_EQ(more.at("ends_at").as_int64(), now + 40 * Minute);
  // Extending a participant with no attempt is a 404, not a silent success.
  ExpectApiError(call(sari, "POST", monitor + "/1002/extend", R"({"minutes":10})"), 404, "siswa_tidak_ditemukan",
                 "Siswa ini belum mulai ujian.");
  // An attempt query naming an attempt of another exam is refused with 403, even for a student who
  // is a participant.
  ExpectApiError(call(sari, "POST", monitor + "/1001/extend?attempt=999", R"({"minutes":10})"), 403,
                 "bukan_ujianmu", "Pengerjaan itu bukan pengerjaan ujian instan ini.");
  // 2001 belongs to X-2, so even a reset is refused for a student outside the exam.
  ExpectApiError(call(sari, "POST", monitor + "/2001/reset"), 403, "bukan_ujianmu",
                 "Siswa ini tidak mengikuti ujian instan ini.");
  // The exam-wide extension counts only attempts in progress, here the single one of 1001, so
  // extended is 1.
  EXPECT_EQ(ok(call(sari, "POST", fmt::format("/api/panel/guru/instant/{}/extend", id), R"({"minutes":5})"))
                .at("extended")
                .as_int64(),
            1);
  // Locking grades is refused while an attempt is in progress, and the message carries the count,
  // here 1.
  ExpectApiError(call(sari, "POST", fmt::format("/api/panel/guru/instant/{}/lock", id)), 409, "masih_mengerjakan",
                 "Masih ada 1 siswa yang sedang mengerjakan. Tunggu sampai semua selesai atau waktunya habis, lalu "
                 "kunci.");

  // Budi cannot log in: his teacher reads his initial password, which no cache keeps.
  auto pw = call(sari, "POST", monitor + "/1002/password");
  // The stored initial password of 1002 is returned as set in SetUp, with no-store checked on the
  // next line.
  EXPECT_EQ(ok(pw).at("password").as_string(), "kunci2");
  EXPECT_EQ(pw.Header("Cache-Control"), "no-store");
  // 1001 has no stored initial password, so the read is refused with 409.
  ExpectApiError(call(sari, "POST", monitor + "/1001/password"), 409, "password_tidak_diketahui",
                 "Password awal siswa ini tidak tersimpan (sudah diganti atau di-reset). Minta admin mereset "
                 "password-nya.");
  // Only the successful read is in the audit log: the refused read for 1001 adds no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'siswa.lihat_password'"), 1);

  // A new token: the old one stops working at once.
  const std::string fresh(ok(call(sari, "POST", fmt::format("/api/panel/guru/instant/{}/token", id)))
                              .at("token")
                              .as_string());
  // Renewing gives a different token, which the next calls use to show the old one is dead.
  EXPECT_NE(fresh, token);
  const std::string budiToken = api.StudentToken("1002", "kunci2");
  // The old token gives 403 at start; a student with no attempt yet is used, so the refusal comes
  // from the token.
  EXPECT_EQ(call(budiToken, "POST", "/api/student/attempt/start", fmt::format(R"({{"token":"{}"}})", token)).status,
            403);

  // Finished by force, closed: Budi can no longer start, the list says "selesai".
  EXPECT_EQ(ok(call(sari, "POST", monitor + "/1001/finish")).at("answered").as_int64(), 0);
  // 1001 is finished by force first, with 0 answered since she saved none, and then the exam is
  // closed.
  ASSERT_EQ(ok(call(sari, "POST", fmt::format("/api/panel/guru/instant/{}/close", id))).at("status").as_string(),
            "ok");
  EXPECT_EQ(listed(sari).at(0).at("status").as_string(), "selesai");
  // After closing, even the fresh token no longer starts an attempt.
  EXPECT_NE(call(budiToken, "POST", "/api/student/attempt/start", fmt::format(R"({{"token":"{}"}})", fresh)).status,
            200);
  // None of the refused starts left a row; the only attempt is that of 1001.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 1);

  auto results = ok(call(sari, "GET", fmt::format("/api/panel/guru/instant/{}/results", id)));
  // finished counts the one force-finished attempt.
  EXPECT_EQ(results.at("finished").as_int64(), 1);
  EXPECT_EQ(results.at("results").at("rows").at(0).at("participant_no").as_string(), "1001");
  auto book = call(sari, "GET", fmt::format("/api/panel/guru/instant/{}/results.xlsx", id));
  EXPECT_EQ(book.status, 200);
  // An xlsx file is a ZIP archive, whose bytes begin with "PK".
  EXPECT_TRUE(book.body.starts_with("PK"));
  EXPECT_TRUE(book.Header("Content-Disposition").starts_with("attachment; filename=\"nilai-"));
  EXPECT_EQ(ok(call(sari, "GET", fmt::format("/api/panel/guru/instant/{}/monitor/late", id)))
                .at("late")
                .as_array()
                .size(),
            0u);
  // With no attempt in progress the lock now succeeds, and rejected_late is 0 since no late answer
  // was waiting.
  EXPECT_EQ(ok(call(sari, "POST", fmt::format("/api/panel/guru/instant/{}/lock", id))).at("rejected_late").as_int64(),
            0);
  // grades_locked_at is the pinned now, since the clock never moves in this test.
  EXPECT_EQ(listed(sari).at(0).at("grades_locked_at").as_int64(), now);
}

TEST_F(InstantApi, EveryRouteOfAnExamIsItsTeachersAlone) {
  const int64_t id = create();
  const std::string base = fmt::format("/api/panel/guru/instant/{}", id);
  // 1001 starts first, so the routes naming her find an attempt and the ends_at snapshot below has
  // a row.
  auto start = call(aniToken, "POST", "/api/student/attempt/start",
                    fmt::format(R"({{"token":"{}"}})", listed(sari).at(0).at("token").as_string()));
  ASSERT_EQ(start.status, 200) << start.body;
  // 1002 logs in only to act as the student caller; he never starts.
  const std::string studentTok = api.StudentToken("1002", "kunci2");

  // Each route with the body it needs; the table runs twice, first for refused callers and then
  // for the owner.
  struct Route {
    const char* method;
    std::string path;
    std::string body;
    // What another teacher meets.
    int otherStatus;
    // Every route answers pak.andi with bukan_milikmu except the password route, which answers
    // with bukan_ujianmu.
    const char* otherCode;
  } routes[] = {
      {"POST", base + "/close", "", 403, "bukan_milikmu"},
      {"POST", base + "/token", "", 403, "bukan_milikmu"},
      {"POST", base + "/extend", R"({"minutes":5})", 403, "bukan_milikmu"},
      {"POST", base + "/lock", "", 403, "bukan_milikmu"},
      {"GET", base + "/results", "", 403, "bukan_milikmu"},
      {"GET", base + "/results.xlsx", "", 403, "bukan_milikmu"},
      {"GET", base + "/monitor/students", "", 403, "bukan_milikmu"},
      {"POST", base + "/monitor/students/1001/reset", "", 403, "bukan_milikmu"},
      {"POST", base + "/monitor/students/1001/unlock", "", 403, "bukan_milikmu"},
      {"POST", base + "/monitor/students/1001/extend", R"({"minutes":5})", 403, "bukan_milikmu"},
      {"POST", base + "/monitor/students/1001/finish", "", 403, "bukan_milikmu"},
      {"GET", base + "/monitor/students/1001/merges", "", 403, "bukan_milikmu"},
      {"POST", base + "/monitor/students/1001/merges", R"({"action":"gabung","ids":[1]})", 403, "bukan_milikmu"},
      {"POST", base + "/monitor/students/1002/password", "", 403, "bukan_ujianmu"},
      {"GET", base + "/monitor/late", "", 403, "bukan_milikmu"},
      {"POST", base + "/monitor/late", R"({"action":"terima","ids":[1]})", 403, "bukan_milikmu"},
  };
  // One string joins the audit row count, the attempt's ends_at and the closed-session count, so a
  // single comparison after the refused calls shows none of them moved; with one attempt the
  // ends_at query yields one value.
  const std::string before = fmt::format("{}|{}|{}", count("SELECT COUNT(*) FROM audit_log"),
                                         count("SELECT ends_at FROM attempts"),
                                         count("SELECT COUNT(*) FROM exam_sessions WHERE status = 'closed'"));
  // The token is kept to show that the refused /token calls did not renew it.
  const std::string token(listed(sari).at(0).at("token").as_string());
  for (const auto& r : routes) {
    const std::string what = std::string(r.method) + " " + r.path;
    // pak.andi holds the guru role, so he passes the role check and meets the ownership refusal
    // with its code.
    auto other = call(andi, r.method, r.path, r.body);
    EXPECT_EQ(other.status, r.otherStatus) << what << ": " << other.body;
    EXPECT_EQ(ErrorCode(other), r.otherCode) << what;
    // Administrators and proctors without the teacher's role, and students, are refused by role.
    for (const std::string& caller : {admin, proctor, studentTok}) {
      // For these callers only the 403 status is checked, not the code.
      auto refused = call(caller, r.method, r.path, r.body);
      EXPECT_EQ(refused.status, 403) << what << ": " << refused.body;
    }
  }
  // After 16 routes, each called by four refused callers (64 requests), all three values still
  // match the snapshot.
  EXPECT_EQ(fmt::format("{}|{}|{}", count("SELECT COUNT(*) FROM audit_log"), count("SELECT ends_at FROM attempts"),
                        count("SELECT COUNT(*) FROM exam_sessions WHERE status = 'closed'")),
            before);
  EXPECT_EQ(listed(sari).at(0).at("token").as_string(), token);
  // The instant exam is the only exam row, and its grades_locked_at is still NULL, so no refused
  // /lock took effect.
  EXPECT_EQ(count("SELECT grades_locked_at IS NULL FROM exams"), 1);
  // An exam that is no instant exam is unknown on these routes, even to its creator.
  run("INSERT INTO exams (id, title, subject, duration_minutes, created_by, created_at) "
      "VALUES (50, 'UTS', 'IPS', 60, 'bu.sari', 0)");
  // Exam 50 is hers but not instant, so on these routes its id is unknown: 404 rather than an
  // ownership refusal.
  ExpectApiError(call(sari, "POST", "/api/panel/guru/instant/50/close"), 404, "ujian_tidak_ditemukan",
                 "Ujian instan tidak ditemukan.");
  // An id that is not a number gets the same 404.
  ExpectApiError(call(sari, "GET", "/api/panel/guru/instant/x/results"), 404, "ujian_tidak_ditemukan",
                 "Ujian instan tidak ditemukan.");
  // The owner reaches every one of them (each answers for itself, none refuses her as a stranger).
  for (const auto& r : routes) {
    // The routes run in table order and change state as they go (close and lock come first), so
    // later ones answer a closed exam; the loop checks only that none refuses her as a stranger
    // and none fails with 500.
    auto mine = call(sari, r.method, r.path, r.body);
    EXPECT_NE(ErrorCode(mine), "bukan_milikmu") << r.path;
    EXPECT_NE(mine.status, 500) << r.path << ": " << mine.body;
  }
}

TEST_F(InstantApi, LateAnswersOfAnotherExamAreNotHers) {
  const int64_t id = create();
  // A late answer waiting in an ordinary exam Ani sat earlier.
  run("INSERT INTO exams (id, title, subject, duration_minutes, created_at) VALUES (60, 'UTS', 'IPS', 60, 0)");
  run("INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (60, 60, 'Sesi 1', 0, 1)");
  // The attempt belongs to exam 60, not the instant exam, though the student is a participant of
  // both.
  run(fmt::format("INSERT INTO attempts (id, exam_id, session_id, student_id, status, seed, started_at, ends_at) "
                  "VALUES (60, 60, 60, {}, 'finished', 1, 0, 1)",
                  ani));
  // Log row 7 is the waiting late answer (late = 1) of that other exam's attempt.
  run("INSERT INTO answer_log (id, attempt_id, question_id, value, client_seq, server_seq, session_version, "
      "received_at, late) VALUES (7, 60, 1, '\"x\"', 1, 1, 1, 2, 1)");
  const std::string late = fmt::format("/api/panel/guru/instant/{}/monitor/late", id);
  // The instant exam's late list leaves out row 7, since its attempt belongs to exam 60.
  EXPECT_TRUE(ok(call(sari, "GET", late)).at("late").as_array().empty());
  // Naming row 7 by id is refused with 403 instead of deciding it.
  ExpectApiError(call(sari, "POST", late, R"({"action":"terima","ids":[7]})"), 403, "bukan_ujianmu",
                 "Ada jawaban dari ujian lain. Muat ulang halaman.");
  // An unknown action gets 400 even though its id would also be refused.
  ExpectApiError(call(sari, "POST", late, R"({"action":"nanti","ids":[7]})"), 400, "data_tidak_lengkap",
                 "Pilih jawaban, lalu terima atau tolak.");
  // Neither request recorded a decision.
  EXPECT_EQ(count("SELECT COUNT(*) FROM late_decisions"), 0);
}

}  // namespace
}  // namespace tavi::testing
