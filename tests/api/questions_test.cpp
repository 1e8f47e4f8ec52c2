// The question bank through the API: validation answers, ownership, key changes that queue
// regrading, the frozen options of answered questions, image uploads and the image route,
// packages with their lock, categories and folders with skipped questions.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "base/hash.h"
#include "question/image_files.h"
#include "support/api_server.h"

namespace tavi::testing {
namespace {

// Fixture with three teachers' tokens, one also an administrator, and helpers that call endpoints,
// build question bodies and write exam rows straight into the database.
class QuestionsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed clock, so times the server stores do not depend on when the test runs.
    api.SetNow(1'800'000'000'000);
    api.AddStaff("bu.ani", "rahasia1", "guru");
    api.AddStaff("pak.budi", "rahasia2", "guru");
    api.AddStaff("kepsek", "rahasia3", "admin,guru");
    ani = api.StaffToken("bu.ani", "rahasia1");
    budi = api.StaffToken("pak.budi", "rahasia2");
    admin = api.StaffToken("kepsek", "rahasia3");
  }
  HttpResponse call(std::string_view method, const std::string& path, std::string_view body = {},
                    const std::string& token = "", HeaderList extra = {}) {
    auto c = api.Client();
    // With no token given, the call is made as bu.ani; extra headers go after the bearer header.
    HeaderList h = Bearer(token.empty() ? ani : token);
    for (auto& e : extra) h.push_back(std::move(e));
    return c.Request(method, path, body, h);
  }
  static std::string message(const HttpResponse& r) {
    return std::string(boost::json::parse(r.body).at("error").at("message").as_string());
  }
  // A single-choice question with two options, the first being the key; an empty subject is how
  // the batch test makes one question invalid.
  static std::string single(const std::string& body = "Ibu kota?", const std::string& subject = "IPS") {
    return R"({"type":"single_choice","body":")" + body + R"(","subject":")" + subject +
           R"(","options":[{"body":"Jakarta","correct":true},{"body":"Bandung"}]})";
  }
  int64_t create(const std::string& body, const std::string& token = "") {
    auto r = call("POST", "/api/panel/guru/questions", body, token);
    EXPECT_EQ(r.status, 200) << r.body;
    // Returns 0 when creation fails, after the expectation above has already recorded the failure.
    return r.status == 200 ? boost::json::parse(r.body).at("id").as_int64() : 0;
  }
  template <class... A>
  int64_t exec(std::string_view sql, A&&... args) {
    // Runs one statement in a write and returns the new row's id; a failed statement gives 0 and a
    // failed expectation.
    auto id = api.DB().Write([&](db::Conn& c) -> Result<int64_t> {
      if (auto s = c.Run(sql, std::forward<A>(args)...); !s) return Fail(s.error());
      return c.LastInsertId();
    });
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or(0);
  }
  int64_t count(const std::string& sql) {
    auto n = api.DB().Read([&](db::Conn& c) { return c.QueryInt(sql); });
    // -1 when the read fails or the query yields no value.
    return n && *n ? **n : -1;
  }
  // An exam holding `question` with one attempt of the given status; returns the attempt.
  int64_t attempt(int64_t question, const std::string& status) {
    // A new exam per call, so each attempt belongs to its own exam and session.
    const int64_t e = exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('UTS', 'IPS', 60, 0)");
    exec("INSERT INTO exam_questions (exam_id, question_id, position) VALUES (?, ?, 1)", e, question);
    const int64_t s = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, 1)", e);
    // The participant number is built from the exam id, so repeated calls never add the same
    // student twice.
    const int64_t st = api.AddStudent("P" + std::to_string(e), "kunci123");
    return exec(
        "INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at) VALUES (?, ?, ?, ?, 1, 0, 1)",
        e, s, st, status);
  }

  ApiServer api;
  std::string ani, budi, admin;
};

TEST_F(QuestionsApi, CreateValidateAndRead) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Each body must be refused with 400 and soal_tidak_valid; only the message tells the cases
  // apart, from unparsable JSON to missing text and subject, an out-of-range essay score,
  // duplicate short answers and a true/false with one option.
  const std::vector<Case> cases = {
      {"{not json", "Data soal rusak. Muat ulang halaman."},
      {R"({"type":"single_choice","options":[{"body":"a","correct":true},{"body":"b"}]})",
       "Belum lengkap: Teks soal belum diisi. Mapel belum diisi."},
      {R"({"type":"essay","body":"x","subject":"IPS","max_score":0.5})", "Skor maksimal esai harus 1–100."},
      {R"({"type":"short_answer","body":"x","subject":"IPS","answers":["Jakarta"," jakarta"],"ignore_case":true})",
       "Jawaban benar ke-2 sama dengan ke-1."},
      {R"({"type":"true_false","body":"x","subject":"IPS","options":[{"body":"Ya","correct":true}]})",
       "Soal benar/salah harus punya dua pilihan: Benar dan Salah."},
  };
  // With ignore_case, " jakarta" is expected to clash with "Jakarta", so leading spaces and case
  // are both set aside when short answers are compared.
  for (const auto& c : cases) {
    auto r = call("POST", "/api/panel/guru/questions", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(ErrorCode(r), "soal_tidak_valid");
    EXPECT_EQ(message(r), c.want) << c.body;
  }
  // The key TYPE in capitals is still read as the type, and the options sent as Ya and Tidak come
  // back as Benar and Salah, so a true/false question's option texts are set by the server.
  const int64_t id = create(
      R"({"TYPE":"true_false","body":"Bumi bulat.","subject":"IPA","options":[{"body":"Ya","correct":true},{"body":"Tidak"}]})");
  auto got = call("GET", fmt::format("/api/panel/guru/questions/{}", id));
  ASSERT_EQ(got.status, 200) << got.body;
  auto q = boost::json::parse(got.body);
  EXPECT_EQ(q.at("options").at(0).at("body").as_string(), "Benar");
  EXPECT_EQ(q.at("options").at(1).at("body").as_string(), "Salah");
  // can_edit is true for the author bu.ani and false for pak.budi reading the same question.
  EXPECT_TRUE(q.at("can_edit").as_bool());
  EXPECT_TRUE(q.at("image").is_null());
  EXPECT_TRUE(q.at("images").as_array().empty());
  EXPECT_FALSE(boost::json::parse(call("GET", fmt::format("/api/panel/guru/questions/{}", id), {}, budi).body)
                   .at("can_edit")
                   .as_bool());

  // An unknown id and a non-numeric one both answer 404 with the same code.
  for (const char* path : {"/api/panel/guru/questions/999", "/api/panel/guru/questions/abc"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(ErrorCode(r), "soal_tidak_ditemukan");
  }
  auto list = call("GET", "/api/panel/guru/questions", {}, admin);
  ASSERT_EQ(list.status, 200) << list.body;
  auto l = boost::json::parse(list.body);
  EXPECT_EQ(l.at("me").as_string(), "kepsek");
  EXPECT_TRUE(l.at("can_edit_all").as_bool());
  // The administrator's list holds the one question created above.
  EXPECT_EQ(l.at("questions").as_array().size(), 1u);
  // The list carries the text's format, so that it reads "2*3*4" of a plain question as written.
  EXPECT_EQ(l.at("questions").at(0).at("format").as_string(), q.at("format").as_string());
}

TEST_F(QuestionsApi, UpdateOwnershipRegradeAndFrozenOptions) {
  const int64_t id = create(single());
  const std::string path = fmt::format("/api/panel/guru/questions/{}", id);
  // pak.budi is not the author, so his edit is refused with 403 and a message naming the author or
  // an administrator as the only editors.
  auto forbidden = call("PUT", path, single("Diubah"), budi);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(ErrorCode(forbidden), "bukan_pembuat");
  EXPECT_EQ(message(forbidden), "Soal ini milik guru lain. Hanya pembuatnya (atau admin) yang boleh mengubah.");

  // A path that names no question never creates one.
  for (const char* bad : {"/api/panel/guru/questions/0", "/api/panel/guru/questions/-4", "/api/panel/guru/questions/x"}) {
    auto r = call("PUT", bad, single());
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(ErrorCode(r), "soal_tidak_ditemukan");
  }
  // The three refused PUTs left the question created above as the only row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 1);

  // One finished attempt with an answer_log row, and one attempt still in progress.
  const int64_t finished = attempt(id, "finished");
  attempt(id, "in_progress");
  exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, received_at)
          VALUES (?, ?, '1', 1, 1, 1, 0))",
       finished, id);
  auto stored = boost::json::parse(call("GET", path).body);
  const int64_t a = stored.at("options").at(0).at("id").as_int64();
  const int64_t b = stored.at("options").at(1).at("id").as_int64();

  // Keeps option a but replaces b with a new option that has no id; since the question has been
  // answered, adding or removing options is refused with 400.
  auto removed = call("PUT", path,
                      fmt::format(R"({{"type":"single_choice","body":"x","subject":"IPS","options":[{{"id":{},"body":"Jakarta","correct":true}},{{"body":"Baru"}}]}})", a));
  EXPECT_EQ(removed.status, 400);
  EXPECT_EQ(message(removed),
            "Soal ini sudah dijawab siswa, jadi pilihan jawaban tidak bisa ditambah atau dihapus. Teks, urutan, dan kunci tetap bisa diubah.");

  // Reordered, with the other option now the key: the finished attempt is queued and audited.
  auto rekey = call("PUT", path,
                    fmt::format(R"({{"type":"single_choice","body":"x","subject":"IPS","options":[{{"id":{},"body":"Kota Bandung","correct":true}},{{"id":{},"body":"Jakarta"}}]}})", b, a),
                    admin);
  ASSERT_EQ(rekey.status, 200) << rekey.body;
  // regrade_queued is 1: the finished attempt is queued and the in-progress one is not, and the
  // single row's attempt_id is read back through count.
  EXPECT_EQ(boost::json::parse(rekey.body).at("regrade_queued").as_int64(), 1);
  EXPECT_EQ(count(fmt::format("SELECT attempt_id FROM regrade_queue")), finished);
  // The key change is audited under the administrator who made it, not under the question's
  // author.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'soal.ubah_kunci' AND actor = 'kepsek'"), 1);
  // The teacher's panel sees it waiting until the background job has regraded it.
  auto waiting = call("GET", "/api/panel/guru/regrade");
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  // The body is compared whole, trailing newline included.
  EXPECT_EQ(waiting.body, "{\"pending\":1}\n");
}

TEST_F(QuestionsApi, BatchAndDelete) {
  auto r = call("POST", "/api/panel/guru/questions/batch",
                "{\"questions\":[" + single("Satu") + "," + single("Dua", "") + "," + single("Tiga") + "]}");
  // The second of three questions has an empty subject; the whole batch is refused, names it as
  // question 2, and stores none of the three.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "Soal ke-2: Mapel belum diisi.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 0);
  // Unparsable JSON gets the message for a broken or too-large upload.
  r = call("POST", "/api/panel/guru/questions/batch", "[");
  EXPECT_EQ(message(r), "Data soal rusak atau terlalu besar. Bagi menjadi beberapa file.");

  r = call("POST", "/api/panel/guru/questions/batch", "{\"questions\":[" + single("Satu") + "," + single("Dua") + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto ids = boost::json::parse(r.body).at("ids").as_array();
  ASSERT_EQ(ids.size(), 2u);
  // used gets a finished attempt below; free stays in no exam.
  const int64_t used = ids[0].as_int64(), free = ids[1].as_int64();
  attempt(used, "finished");

  // The ids 0 and -3 appear neither in done nor in skipped; free is deleted (done 1) and used is
  // skipped with the title of the exam holding it.
  auto del = call("POST", "/api/panel/guru/questions/delete", fmt::format(R"({{"ids":[{},0,{},-3]}})", used, free));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, fmt::format(R"({{"done":1,"skipped":[{{"id":{},"reason":"dipakai di ujian UTS"}}]}})", used) + "\n");
  del = call("POST", "/api/panel/guru/questions/delete", "nope");
  EXPECT_EQ(message(del), "Pilih soal yang mau dihapus.");
}

TEST_F(QuestionsApi, ImageUploadAndServe) {
  // 4000 pixels wide is accepted here; the same PNG one pixel wider is refused below.
  const std::string png = PngFile(4000, 1);
  auto up = call("POST", "/api/panel/guru/media?width=4000&height=1", png);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string hash = Sha256Hex(png);
  // The upload is named by the SHA-256 hex of its bytes, which is also the path it is served from.
  EXPECT_EQ(up.body, fmt::format(R"({{"hash":"{}","width":4000,"height":1,"size":{}}})", hash, png.size()) + "\n");

  struct Case {
    std::string query, body;
    int status;
    std::string code, message;
  };
  // 307200 equals 300 × 1024. big is accepted, one extra byte is refused with 400 and two extra
  // with 413, both carrying the same size message.
  const std::string big = JpegFile(10, 10, 0, 307200);
  const std::string tooBig = "Ukuran gambar maksimal 300 KB setelah dikompres.";
  const std::vector<Case> cases = {
      {"width=10&height=10", big, 200, "", ""},
      {"width=10&height=10", big + "j", 400, "soal_tidak_valid", tooBig},
      {"width=10&height=10", big + "jj", 413, "gambar_terlalu_besar", tooBig},
      {"width=10&height=10", "GIF89a" + std::string(50, 'g'), 400, "soal_tidak_valid",
       "File ini bukan gambar JPEG, PNG, atau WebP."},
      {"width=10&height=10", "<svg xmlns='http://www.w3.org/2000/svg'></svg>", 400, "soal_tidak_valid",
       "File ini bukan gambar JPEG, PNG, atau WebP."},
      {"width=4001&height=1", PngFile(4001, 1), 400, "soal_tidak_valid", "Ukuran gambar tidak valid."},
      {"width=4000", png, 400, "soal_tidak_valid", "Ukuran gambar tidak valid."},
      // The size the browser measured must be the file's own, turned as a phone photo is shown.
      {"width=4000&height=3000", JpegFile(4000, 3000, 6), 400, "soal_tidak_valid", "Ukuran gambar tidak valid."},
      {"width=3000&height=4000", JpegFile(4000, 3000, 6), 200, "", ""},
      {"width=4000&height=1", png.substr(0, png.size() - 12), 400, "soal_tidak_valid",
       "File ini bukan gambar JPEG, PNG, atau WebP."},
  };
  // GIF and SVG bytes, a PNG cut short by its last 12 bytes and a query without height are all
  // refused; the turned photo is accepted only with width and height swapped.
  for (const auto& c : cases) {
    // Every upload is sent as image/png, and the JPEG cases still pass, so the type is judged from
    // the bytes and not from the header.
    auto r = call("POST", "/api/panel/guru/media?" + c.query, c.body, "", {{"Content-Type", "image/png"}});
    EXPECT_EQ(r.status, c.status) << c.query << " " << c.body.size();
    if (c.status != 200) {
      EXPECT_EQ(ErrorCode(r), c.code);
      EXPECT_EQ(message(r), c.message);
    }
  }

  auto img = call("GET", "/api/panel/guru/media/" + hash);
  ASSERT_EQ(img.status, 200);
  EXPECT_EQ(img.body, png);
  EXPECT_EQ(img.Header("Content-Type"), "image/png");
  // A served image is cached for a year as immutable and tagged with its quoted hash, so a
  // matching If-None-Match gets 304 below.
  EXPECT_EQ(img.Header("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(img.Header("ETag"), "\"" + hash + "\"");
  auto again = call("GET", "/api/panel/guru/media/" + hash, {}, "", {{"If-None-Match", "\"" + hash + "\""}});
  EXPECT_EQ(again.status, 304);
  // Well-formed but unknown, upper-case hex, and one non-hex character: all three answer 404 with
  // the same code.
  for (const std::string& bad : {std::string(64, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g"}) {
    auto r = call("GET", "/api/panel/guru/media/" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(ErrorCode(r), "gambar_tidak_ada");
  }
  api.AddStudent("S1", "kunci123");
  const std::string studentToken = api.StudentToken("S1", "kunci123");
  // Students fetch the same bytes through their own route with a student token.
  auto student = api.Client().Get("/api/student/media/" + hash, Bearer(studentToken));
  EXPECT_EQ(student.status, 200);
  EXPECT_EQ(student.body, png);

  // A picture whose file went missing from the disk is the server's fault, and no browser may
  // keep that answer for a year.
  std::filesystem::remove(api.Dir() / "media" / hash);
  auto gone = api.Client().Get("/api/student/media/" + hash, Bearer(studentToken));
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(ErrorCode(gone), "server_error");
  EXPECT_EQ(gone.Header("Cache-Control"), "");
  EXPECT_EQ(gone.Header("ETag"), "");
}

TEST_F(QuestionsApi, PackagesAndLock) {
  const int64_t q1 = create(single("Satu")), q2 = create(single("Dua"));
  // Points 2 and 100, so the package's total_points reads 102.
  const std::string items = fmt::format(R"("items":[{{"question_id":{},"points":2}},{{"question_id":{},"points":100}}])", q1, q2);
  auto r = call("POST", "/api/panel/guru/packages", R"({"name":"Paket 1","subject":"IPS",)" + items + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t id = boost::json::parse(r.body).at("id").as_int64();
  const std::string path = fmt::format("/api/panel/guru/packages/{}", id);

  auto dup = call("POST", "/api/panel/guru/packages",
                  fmt::format(R"({{"name":"P","items":[{{"question_id":{0},"points":1}},{{"question_id":{0},"points":1}}]}})", q1));
  // A question listed twice in one package is refused, naming its id; a body that is not JSON
  // gives paket_tidak_valid.
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(message(dup), fmt::format("Soal #{} ada dua kali di paket.", q1));
  EXPECT_EQ(ErrorCode(call("POST", "/api/panel/guru/packages", "{")), "paket_tidak_valid");
  // Another teacher may not edit the package: 403 with bukan_pembuat.
  auto foreign = call("PUT", path, R"({"name":"Punyaku",)" + items + "}", budi);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(ErrorCode(foreign), "bukan_pembuat");
  // Zero, non-numeric and unknown ids all answer 404, and the row count below shows none of these
  // PUTs made a package.
  for (const char* bad : {"/api/panel/guru/packages/0", "/api/panel/guru/packages/x", "/api/panel/guru/packages/77"}) {
    auto nf = call("PUT", bad, R"({"name":"Baru",)" + items + "}");
    EXPECT_EQ(nf.status, 404) << bad;
    EXPECT_EQ(ErrorCode(nf), "paket_tidak_ditemukan");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), 1);

  auto got = boost::json::parse(call("GET", path).body);
  EXPECT_EQ(got.at("total_points").to_number<double>(), 102.0);
  EXPECT_TRUE(got.at("can_edit").as_bool());

  // Once an exam uses the package and holds an attempt, the package locks: the author's PUT
  // answers 409, locked turns true and can_edit false.
  const int64_t exam = exec("INSERT INTO exams (title, subject, duration_minutes, created_at, package_id) VALUES ('PTS', 'IPS', 60, 0, ?)", id);
  const int64_t s = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, 1)", exam);
  const int64_t st = api.AddStudent("P1", "kunci123");
  exec("INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at) VALUES (?, ?, ?, 1, 0, 1)", exam, s, st);
  auto locked = call("PUT", path, R"({"name":"Paket 1b",)" + items + "}");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(ErrorCode(locked), "paket_terkunci");
  got = boost::json::parse(call("GET", path).body);
  EXPECT_TRUE(got.at("locked").as_bool());
  EXPECT_FALSE(got.at("can_edit").as_bool());
  auto list = boost::json::parse(call("GET", "/api/panel/guru/packages").body);
  // The package list names the exams using each package by title.
  EXPECT_EQ(list.at("packages").at(0).at("exams").at(0).as_string(), "PTS");
}

TEST_F(QuestionsApi, CategoriesAndFolders) {
  const int64_t mine = create(single("Milikku", "IPA"));
  const int64_t theirs = create(single("Milik Budi", "IPA"), budi);
  // Only the caller's own question is moved, so done is 1 of the 2 ids.
  auto r = call("POST", "/api/panel/guru/questions/category", fmt::format(R"({{"ids":[{},{}],"category":"Bab 1"}})", mine, theirs));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("done").as_int64(), 1);
  // An id list holding only 0 counts as selecting nothing.
  EXPECT_EQ(message(call("POST", "/api/panel/guru/questions/category", R"({"ids":[0],"category":"x"})")),
            "Pilih minimal satu soal.");
  EXPECT_EQ(message(call("POST", "/api/panel/guru/questions/category", "x")), "Pilih soal yang mau dipindahkan.");

  // Renaming the IPA folder moves bu.ani's question to Sains and skips pak.budi's, giving his name
  // in the reason.
  r = call("POST", "/api/panel/guru/questions/folder/rename", R"({"path":{"level":"subject","subject":"IPA"},"name":"Sains"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, fmt::format(R"j({{"done":1,"skipped":[{{"id":{},"reason":"milik pak.budi (hanya pembuat atau admin)"}}]}})j", theirs) + "\n");
  EXPECT_EQ(message(call("POST", "/api/panel/guru/questions/folder/rename", R"({"path":{"level":"subject","subject":"IPA"},"name":""})")),
            "Nama mapel harus diisi.");
  EXPECT_EQ(message(call("POST", "/api/panel/guru/questions/folder/rename", "[")), "Data folder rusak. Muat ulang halaman.");

  // IPA now holds only pak.budi's question; the administrator may delete it, so done is 1 and
  // bu.ani's question, now under Sains, is the one left.
  r = call("POST", "/api/panel/guru/questions/folder/delete", R"({"path":{"level":"subject","subject":"IPA"}})", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("done").as_int64(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 1);
  // The folder is empty by now, so bu.ani's delete is refused with 400.
  r = call("POST", "/api/panel/guru/questions/folder/delete", R"({"path":{"level":"subject","subject":"IPA"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "Folder ini sudah kosong. Muat ulang halaman.");
}

}  // namespace
}  // namespace tavi::testing
