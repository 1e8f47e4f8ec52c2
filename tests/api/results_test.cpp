// Results through the API: one exam's table with every answer and its summary, one attempt in
// detail, the class ledger with its query rules, and the question pictures an administrator who
// is no teacher still sees. All for administrators only.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/core.h>

#include "base/hash.h"
#include "grading/grading.h"
#include "question/image_files.h"
#include "support/api_server.h"

namespace tavi::testing {
namespace {

// Drives the panel API of a live ApiServer against one shared fixture and checks statuses, error
// codes, messages and exact JSON bodies. SetUp seeds an administrator token and a teacher token,
// two students of class X-1, and one exam with a one-point single-choice question and a
// three-point essay. Only Ani has a finished attempt, graded once so the choice counts and the
// essay stays pending. Rows are written straight to the database through the insert helper, and
// requests go out through get or the client with a bearer token. Each test then reads or changes
// that state: essay grading and locking, the results table, attempt detail, the ledger, media,
// teacher-owned exams, workbooks and evidence.
class ResultsApi : public ::testing::Test {
 protected:
  // Budi (1002) gets no attempt, so the tables below hold one row with data and one empty row, and
  // the tests expect Ani's row first.
  void SetUp() override {
    api.AddStaff("kepsek", "rahasia1", "admin");
    api.AddStaff("bu.sari", "rahasia2", "guru");
    admin = api.StaffToken("kepsek", "rahasia1");
    guru = api.StaffToken("bu.sari", "rahasia2");
    ani = api.AddStudent("1001", "kunci1", "Ani", "X-1");
    api.AddStudent("1002", "kunci2", "Budi", "X-1");

    exam = insert("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('IPA', 'IPA', 60, 0)");
    // Linking the exam to X-1 is what puts both students into its result rows and the ledger.
    insert("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, 'X-1')", exam);
    const int64_t session =
        insert("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'Sesi 1', 0, 1)", exam);
    const int64_t q1 = insert("INSERT INTO questions (type, body, created_at) VALUES ('single_choice', '$x^2$ = ?', 0)");
    // right holds the id of the correct option at position 1; the stored choice answer is that id
    // as text, and position 1 is what the results show as key A.
    right = insert("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, 1, '4', 1)", q1);
    insert("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, 2, '5', 0)", q1);
    q2 = insert("INSERT INTO questions (type, body, created_at) VALUES ('essay', 'Jelaskan.', 0)");
    // Points 1 and 3 give max_points 4, so a full mark on the essay later yields earned 4 and
    // score 100.
    insert("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, 1, 1), (?, ?, 2, 3)",
           exam, q1, exam, q2);
    attempt = insert(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at)
                        VALUES (?, ?, ?, 'finished', 1, 0, 1))",
                     exam, session, ani);
    // ?1 is reused for both rows; the essay value is stored as a JSON string literal, which the
    // API shows unquoted as Karena panas.
    insert(R"(INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
              VALUES (?1, ?2, ?3, 1, 1, 0), (?1, ?4, '"Karena panas"', 2, 2, 0))",
           attempt, q1, std::to_string(right), q2);
    // Grading settles the choice question and leaves the essay unscored, so pending_essays starts
    // at 1. A fatal failure here makes gtest skip the test body.
    auto graded = api.DB().Write([&](db::Conn& c) { return grading::GradeAttempt(c, attempt, 1); });
    ASSERT_TRUE(graded.has_value()) << graded.error().text();
  }

  // Runs one statement with its arguments in its own write transaction and returns the new row id.
  // A failure is recorded without stopping the test, and 0 is returned instead. It is also used
  // for UPDATE statements, where the returned value is ignored.
  template <class... A>
  int64_t insert(std::string_view sql, A&&... args) {
    auto id = api.DB().Write([&](db::Conn& c) -> Result<int64_t> {
      if (auto s = c.Run(sql, std::forward<A>(args)...); !s) return Fail(s.error());
      return c.LastInsertId();
    });
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or(0);
  }
  // Extra headers go after the bearer header, so a test can add Accept-Encoding without rebuilding
  // authorization.
  HttpResponse get(const std::string& path, const std::string& token, HeaderList extra = {}) {
    HeaderList h = Bearer(token);
    h.insert(h.end(), extra.begin(), extra.end());
    return api.Client().Get(path, h);
  }
  // boost::json::parse throws on a body that is not JSON, which shows up as a test error rather
  // than a failed expectation.
  static boost::json::value json(const HttpResponse& r) { return boost::json::parse(r.body); }

  ApiServer api;
  std::string admin, guru;
  // ani is the student id, right the correct option id and q2 the essay question id; all stay 0
  // until SetUp fills them.
  int64_t ani = 0, exam = 0, attempt = 0, right = 0, q2 = 0;
};

// The answer_version read from the teacher's listing must come back with the score, or the write
// is refused as stale.
TEST_F(ResultsApi, TeacherGradesAnEssayAndTheScoreTurnsFinal) {
  auto list = get("/api/panel/guru/essays", guru);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto question = json(list).at("questions").at(0);
  EXPECT_EQ(question.at("answered").as_int64(), 1);
  EXPECT_EQ(question.at("points").as_int64(), 3);
  EXPECT_EQ(question.at("format").as_string(), "plain");

  // The listing is addressed by exam and question, while the grading PUT below is addressed by
  // attempt and question.
  auto answers = get(fmt::format("/api/panel/guru/essays/{}/{}", exam, q2), guru);
  ASSERT_EQ(answers.status, 200) << answers.body;
  const auto one = json(answers).at("answers").at(0);
  EXPECT_EQ(one.at("text").as_string(), "Karena panas");
  EXPECT_TRUE(one.at("earned").is_null());
  const std::string version(one.at("answer_version").as_string());

  const std::string path = fmt::format("/api/panel/guru/essays/{}/{}", attempt, q2);
  // Each refusal leaves the answer unscored: malformed JSON, a missing or null earned, 3.5 above
  // the essay's 3 points, and a version that does not match the one read.
  const struct {
    std::string body;
    int status;
    std::string code, message;
  } refused[] = {
      {"{", 400, "nilai_tidak_valid", "Isi nilai esai."},
      {R"({"note":"tanpa nilai"})", 400, "nilai_tidak_valid", "Isi nilai esai."},
      {R"({"earned":null})", 400, "nilai_tidak_valid", "Isi nilai esai."},
      {R"({"earned":3.5})", 400, "nilai_tidak_valid",
       "Nilai harus antara 0 dan skor maksimal soal (kelipatan 0,5); catatan maks. 1000 karakter."},
      {R"({"earned":2,"answer_version":"0000000000000000"})", 409, "jawaban_berubah",
       "Jawaban siswa ini berubah setelah dibuka (jawaban terlambat atau dari perangkat lama diterima). Muat ulang "
       "dan baca jawaban terbarunya sebelum memberi nilai."},
  };
  for (const auto& c : refused) {
    ExpectApiError(api.Client().Request("PUT", path, c.body, Bearer(guru)), c.status, c.code, c.message, c.body);
  }
  // A non-numeric attempt id yields the same 404 as a missing or unfinished attempt.
  ExpectApiError(api.Client().Request("PUT", fmt::format("/api/panel/guru/essays/x/{}", q2), R"({"earned":1})",
                                      Bearer(guru)),
                 404, "esai_tidak_ditemukan", "Jawaban ini tidak ditemukan atau ujian siswa belum selesai.");

  // Scoring the essay 3 of 3 plus the choice point gives earned 4 of max 4, score 100 and no
  // pending essays; the note is stored without its surrounding spaces.
  auto graded = api.Client().Request("PUT", path, fmt::format(R"({{"earned":3,"note":"  lengkap ","answer_version":"{}"}})", version),
                                     Bearer(guru));
  ASSERT_EQ(graded.status, 200) << graded.body;
  EXPECT_EQ(graded.body, R"({"earned":4,"max_points":4,"score":100,"correct_count":1,"pending_essays":0})" "\n");
  // The administrator's table picks up the new grade at once.
  auto results = get(fmt::format("/api/panel/admin/exams/{}/results", exam), admin);
  EXPECT_NE(results.body.find(R"("pending_essays":0)"), std::string::npos) << results.body;
  auto after = json(get(fmt::format("/api/panel/guru/essays/{}/{}", exam, q2), guru)).at("answers").at(0);
  EXPECT_EQ(after.at("note").as_string(), "lengkap");
  EXPECT_EQ(after.at("graded_by").as_string(), "bu.sari");

  // Setting grades_locked_at directly locks the exam, and any further score is refused with 409
  // nilai_dikunci.
  api.DB().Write([&](db::Conn& c) { return c.Run("UPDATE exams SET grades_locked_at = 1 WHERE id = ?", exam); }).value();
  ExpectApiError(api.Client().Request("PUT", path, R"({"earned":1})", Bearer(guru)), 409, "nilai_dikunci",
                 "Nilai ujian ini sudah dikunci (final). Minta admin membuka kunci jika memang harus diubah.");
}

TEST_F(ResultsApi, ExamResultsWithAnswersAndSummary) {
  const std::string path = fmt::format("/api/panel/admin/exams/{}/results", exam);
  // One call with Accept-Encoding gzip checks compression; the plain call after it is the one
  // parsed.
  auto zipped = get(path, admin, {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");

  auto r = get(path, admin);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json(r);
  EXPECT_EQ(body.at("finished").as_int64(), 1);
  // With one finished attempt the average equals the best score.
  EXPECT_EQ(body.at("average"), body.at("max"));
  const auto& results = body.at("results");
  EXPECT_EQ(results.at("max_points").as_int64(), 4);
  // Choice keys are letters by option position; an essay has no key and shows a fixed label
  // instead.
  EXPECT_EQ(boost::json::serialize(results.at("questions")),
            R"([{"number":1,"type":"single_choice","key":"A","points":1},{"number":2,"type":"essay","key":"dikoreksi guru","points":3}])");
  const auto& rows = results.at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Ani's row shows the chosen letter with a tick for a correct answer and the essay text marked
  // as not yet graded.
  EXPECT_EQ(boost::json::serialize(rows[0].at("answers")), R"js(["A ✓","Karena panas (belum dikoreksi)"])js");
  EXPECT_EQ(rows[0].at("cell").at("status").as_string(), "selesai");
  EXPECT_EQ(rows[0].at("cell").at("pending_essays").as_int64(), 1);
  // Budi has no attempt, so his row stays in the table with a null cell and null answers.
  EXPECT_TRUE(rows[1].at("cell").is_null());
  EXPECT_TRUE(rows[1].at("answers").is_null());

  const std::string unknown = "Ujian tidak ditemukan.";
  // An id that does not parse is answered like an unknown id, with the same code and message.
  ExpectApiError(get("/api/panel/admin/exams/999/results", admin), 404, "ujian_tidak_ditemukan", unknown, "unknown exam");
  ExpectApiError(get("/api/panel/admin/exams/abc/results", admin), 404, "ujian_tidak_ditemukan", unknown, "not a number");
  EXPECT_EQ(get(path, guru).status, 403) << "administrators only";
}

TEST_F(ResultsApi, AttemptDetail) {
  auto r = get(fmt::format("/api/panel/admin/ledger/attempts/{}", attempt), admin);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = json(r);
  EXPECT_EQ(d.at("participant_no").as_string(), "1001");
  EXPECT_EQ(d.at("exam_title").as_string(), "IPA");
  EXPECT_EQ(d.at("summary").at("attempt_id").as_int64(), attempt);
  const auto& items = d.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // items[0] is compared as serialized JSON, so field order and every value, including the null
  // image and the empty note, are fixed; answer and key show letter and option body.
  EXPECT_EQ(boost::json::serialize(items[0]),
            R"({"number":1,"bank_number":1,"type":"single_choice","format":"plain","image":null,"body":"$x^2$ = ?",)"
            R"("answer":"A. 4","key":"A. 4","points":1,"earned":1,"correct":true,"note":""})");
  EXPECT_TRUE(items[1].at("earned").is_null()) << "an essay nobody scored yet";
  EXPECT_TRUE(items[1].at("correct").is_null());

  const std::string missing = "Data pengerjaan tidak ditemukan.";
  // 0, a non-number and an unknown id all give the same 404.
  for (const std::string id : {"999", "abc", "0"}) {
    ExpectApiError(get("/api/panel/admin/ledger/attempts/" + id, admin), 404, "attempt_tidak_ditemukan", missing, id);
  }
  EXPECT_EQ(get(fmt::format("/api/panel/admin/ledger/attempts/{}", attempt), guru).status, 403);
}

// A ledger needs a non-empty class; group, when given, must be a recognized value: 0 and abc are
// refused while none is accepted.
TEST_F(ResultsApi, LedgerQueryRules) {
  const struct {
    std::string query;
    int status;
    std::string code, message;
  } refused[] = {
      {"", 400, "kelas_kosong", "Pilih kelas dulu."},
      {"?class=", 400, "kelas_kosong", "Pilih kelas dulu."},
      {"?class=X-1&group=0", 400, "grup_tidak_valid", "Pilihan grup tidak valid."},
      {"?class=X-1&group=abc", 400, "grup_tidak_valid", "Pilihan grup tidak valid."},
  };
  for (const auto& c : refused) {
    ExpectApiError(get("/api/panel/admin/ledger" + c.query, admin), c.status, c.code, c.message, c.query);
  }

  auto r = get("/api/panel/admin/ledger?class=X-1&group=none", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  auto l = json(r);
  ASSERT_EQ(l.at("exams").as_array().size(), 1u);
  const auto& rows = l.at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Cells are an object keyed by the exam id as a string; this regular attempt reports makeup
  // false.
  const auto& cell = rows[0].at("cells").at(std::to_string(exam));
  EXPECT_EQ(cell.at("attempt_id").as_int64(), attempt);
  EXPECT_EQ(cell.at("makeup").as_bool(), false);
  EXPECT_TRUE(rows[1].at("cells").as_object().empty()) << "participant without an attempt";

  // An unknown class is no error: the answer echoes the class name with empty exams and rows.
  auto empty = get("/api/panel/admin/ledger?class=XII-9", admin);
  EXPECT_EQ(empty.body, "{\"class_name\":\"XII-9\",\"exams\":[],\"rows\":[]}\n");
  EXPECT_EQ(get("/api/panel/admin/ledger?class=X-1", admin, {{"Accept-Encoding", "gzip"}}).Header("Content-Encoding"),
            "gzip");
  EXPECT_EQ(get("/api/panel/admin/ledger?class=X-1", guru).status, 403);
}

TEST_F(ResultsApi, AnAdministratorWhoIsNoTeacherSeesQuestionPictures) {
  const std::string png = PngFile(3, 2);
  // The upload goes through the teacher route with width and height in the query; the stored file
  // is then addressed by the SHA-256 hex of its bytes.
  auto up = api.Client().Request("POST", "/api/panel/guru/media?width=3&height=2", png,
                                 {{"Authorization", "Bearer " + guru}, {"Content-Type", "image/png"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string hash = Sha256Hex(png);

  // Each role keeps its own media route: the administrator is refused on the teacher's, and the
  // teacher on the administrator's.
  EXPECT_EQ(get("/api/panel/guru/media/" + hash, admin).status, 403) << "the teachers' route stays theirs";
  auto shown = get("/api/panel/admin/media/" + hash, admin);
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, png);
  EXPECT_EQ(get("/api/panel/admin/media/" + hash, guru).status, 403);
}

// Teacher access follows the exam's package: the exam becomes hers once package_id names a package
// created by bu.sari, and other teachers' exams answer 404 rather than 403.
TEST_F(ResultsApi, ATeacherReadsTheResultsOfExamsFromHerOwnPackages) {
  api.AddStaff("pak.budi", "rahasia3", "guru");
  const std::string other = api.StaffToken("pak.budi", "rahasia3");
  const int64_t package = insert(
      "INSERT INTO packages (name, subject, created_by, created_at, updated_at) VALUES ('Paket IPA', 'IPA', 'bu.sari', 0, 0)");
  const int64_t foreign = insert("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('B', 'B', 60, 0)");

  // Before the exam names her package it is no exam of hers.
  EXPECT_EQ(get(fmt::format("/api/panel/guru/exams/{}/results", exam), guru).status, 404);
  insert("UPDATE exams SET package_id = ? WHERE id = ?", package, exam);

  auto list = boost::json::parse(get("/api/panel/guru/exams", guru).body);
  ASSERT_EQ(list.at("exams").as_array().size(), 1u) << list;
  EXPECT_EQ(list.at("exams").at(0).at("package_name").as_string(), "Paket IPA");
  EXPECT_EQ(list.at("exams").at(0).at("attempts").as_int64(), 1);
  // Another teacher sees no exams, since the package was created by bu.sari.
  EXPECT_TRUE(boost::json::parse(get("/api/panel/guru/exams", other).body).at("exams").as_array().empty());

  // Another teacher's view of her exam and attempt is 404, as is an exam with no package; the
  // administrator, who holds no teacher role, gets 403 on teacher routes.
  struct Case {
    std::string path, token;
    int status;
  } cases[] = {
      {fmt::format("/api/panel/guru/exams/{}/results", exam), guru, 200},
      {fmt::format("/api/panel/guru/attempts/{}", attempt), guru, 200},
      {fmt::format("/api/panel/guru/exams/{}/results", exam), other, 404},
      {fmt::format("/api/panel/guru/attempts/{}", attempt), other, 404},
      {fmt::format("/api/panel/guru/exams/{}/results", foreign), guru, 404},
      {"/api/panel/guru/attempts/x", guru, 404},
      {fmt::format("/api/panel/guru/exams/{}/results", exam), admin, 403},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.path, c.token).status, c.status) << c.path;
  auto results = boost::json::parse(get(fmt::format("/api/panel/guru/exams/{}/results", exam), guru).body);
  // Her result table has both X-1 rows, as the administrator's does.
  EXPECT_EQ(results.at("results").at("rows").as_array().size(), 2u);
}

// An xlsx file is a ZIP archive, so a body starting with PK shows a workbook was sent; the
// filename starts with the exam title.
TEST_F(ResultsApi, WorkbookDownloadsAndTheirRefusals) {
  auto book = get(fmt::format("/api/panel/admin/exams/{}/results.xlsx", exam), admin);
  ASSERT_EQ(book.status, 200) << book.body;
  EXPECT_EQ(book.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_TRUE(book.Header("Content-Disposition").starts_with("attachment; filename=\"nilai-IPA-"))
      << book.Header("Content-Disposition");
  EXPECT_TRUE(book.body.starts_with("PK"));
  for (const std::string path : {"/api/panel/admin/ledger.xlsx?class=X-1", "/api/panel/admin/results.xlsx",
                                 "/api/panel/admin/evidence.xlsx?student=1001"}) {
    auto r = get(path, admin);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_TRUE(r.body.starts_with("PK")) << path;
  }

  // Only the error code is checked, as a quoted substring of the body; the extra parameter x=1
  // does not turn group=none into an error.
  struct Case {
    std::string path;
    int status;
    std::string code;
  } cases[] = {
      {"/api/panel/admin/exams/999/results.xlsx", 404, "ujian_tidak_ditemukan"},
      {"/api/panel/admin/ledger.xlsx", 400, "kelas_kosong"},
      {"/api/panel/admin/ledger.xlsx?class=X-1&group=x", 400, "grup_tidak_valid"},
      {"/api/panel/admin/results.xlsx?group=77", 404, "grup_tidak_ditemukan"},
      {"/api/panel/admin/results.xlsx?group=none&x=1", 200, ""},
      {"/api/panel/admin/evidence.xlsx?student=", 400, "nomor_kosong"},
      {"/api/panel/admin/evidence.xlsx?student=9999", 404, "siswa_tidak_ditemukan"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, admin);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (!c.code.empty()) {
      EXPECT_NE(r.body.find("\"" + c.code + "\""), std::string::npos) << c.path << " " << r.body;
    }
  }
  // Once every exam is in an archived group, the default choice selects none.
  const int64_t group = insert("INSERT INTO exam_groups (name, archived, created_at) VALUES ('PTS', 1, 0)");
  insert("UPDATE exams SET group_id = ?", group);
  auto none = get("/api/panel/admin/results.xlsx", admin);
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("\"tidak_ada_ujian\""), std::string::npos) << none.body;
  EXPECT_EQ(get("/api/panel/admin/results.xlsx", guru).status, 403);
}

TEST_F(ResultsApi, StudentEvidenceByParticipantNumber) {
  // One log entry for the essay only; the choice question has none, so its entry list stays empty.
  insert(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version,
                                    received_at) VALUES (?, ?, '"Karena panas"', 2, 2, 1, 5))",
         attempt, q2);
  // The number is sent with spaces around it (%20), and the lookup still finds 1001.
  auto found = get("/api/panel/admin/evidence?student=%201001%20", admin);
  ASSERT_EQ(found.status, 200) << found.body;
  auto e = boost::json::parse(found.body);
  EXPECT_EQ(e.at("name").as_string(), "Ani");
  const auto& questions = e.at("attempts").at(0).at("questions").as_array();
  ASSERT_EQ(questions.size(), 2u);
  // questions[1] is the essay, whose single log entry reports this status.
  EXPECT_EQ(questions[1].at("entries").at(0).at("status").as_string(), "RESMI · diterima");
  EXPECT_TRUE(questions[0].at("entries").as_array().empty());

  // Bodies are compared whole, with the newline the server appends; a space-only number counts as
  // empty, and the teacher case checks only the 403 status.
  struct Case {
    std::string query, token;
    int status;
    std::string body;
  } cases[] = {
      {"", admin, 400, R"({"error":{"code":"nomor_kosong","message":"Isi nomor peserta dulu."}})"},
      {"?student=%20", admin, 400, R"({"error":{"code":"nomor_kosong","message":"Isi nomor peserta dulu."}})"},
      {"?student=9999", admin, 404,
       R"({"error":{"code":"siswa_tidak_ditemukan","message":"Nomor peserta 9999 tidak ditemukan."}})"},
      {"?student=1001", guru, 403, ""},
  };
  for (const auto& c : cases) {
    auto r = get("/api/panel/admin/evidence" + c.query, c.token);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body + "\n") << c.query;
    }
  }
}

}  // namespace
}  // namespace tavi::testing
