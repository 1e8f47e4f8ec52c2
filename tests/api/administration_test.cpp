// Exam administration around finished exams through the API: groups, the absent and their make-up
// exams, grade locks and the clean-up of a rehearsal, each with the answers of its refusals.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "config/zone.h"
#include "support/api_server.h"
#include "support/clock.h"

namespace tavi::testing {
namespace {


// The fixture holds one administrator, two students of class X-1, one room and one short-answer
// question in package 1. It also holds one exam of that package whose only session was a week ago.
// Only Ani has a finished attempt, so Budi counts as absent.
class AdministrationApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is set before FromCivil so that the civil day is read in WIB; TearDown sets it back
    // to "" so the current zone does not stay WIB for other tests.
    zone::Set("WIB");
    // Seven hours after the start of that local day, i.e. 07:00 in WIB.
    now = zone::FromCivil(2027, 1, 11) + 7 * Hour;
    api.SetNow(now);
    api.AddStaff("kepsek", "rahasia1", "admin");
    admin = api.StaffToken("kepsek", "rahasia1");
    ani = api.AddStudent("1001", "kunci1", "Ani", "X-1");
    api.AddStudent("1002", "kunci2", "Budi", "X-1");
    run("INSERT INTO rooms (id, name) VALUES (1, 'Lab 1')");
    run("INSERT INTO questions (id, type, body, created_at) VALUES (1, 'short_answer', 'Apa?', 0)");
    run("INSERT INTO packages (id, name, created_by, created_at, updated_at) VALUES (1, 'Paket IPA', 'guru', 0, 0)");
    run("INSERT INTO package_questions (package_id, question_id, position, points) VALUES (1, 1, 1, 1)");
    // As the first examFor call it gets id 1, which makes the exam id, its session id and the
    // attempt's session_id below all 1.
    exam = examFor("IPA", "X-1", false);
    // Ani sat it last week; Budi did not.
    run(fmt::format("INSERT INTO attempts (id, exam_id, session_id, student_id, status, seed, started_at, ends_at) "
                    "VALUES (1, {0}, {0}, {1}, 'finished', 1, 0, 1)",
                    exam, ani));
  }
  void TearDown() override { zone::Set(""); }

  // An exam of the package for a class, with one session last week (its id is the exam's).
  int64_t examFor(const std::string& title, const std::string& cls, bool simulation) {
    // Ids come from lastExam, and each session is inserted with its exam's id, so an attempt can
    // use one value for both exam_id and session_id.
    const int64_t id = ++lastExam;
    run(fmt::format("INSERT INTO exams (id, title, subject, duration_minutes, package_id, is_simulation, created_at) "
                    "VALUES ({}, '{}', 'IPA', 60, 1, {}, 0)",
                    id, title, simulation ? 1 : 0));
    run(fmt::format("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES ({}, 1, 1, 1)", id));
    run(fmt::format("INSERT INTO exam_classes (exam_id, class_name) VALUES ({}, '{}')", id, cls));
    // The session starts seven days before now and runs two hours, so it is over when the tests
    // run.
    run(fmt::format("INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES ({0}, {0}, 'Sesi 1', {1}, {2})",
                    id, now - 7 * 24 * Hour, now - 7 * 24 * Hour + 2 * Hour));
    return id;
  }
  void run(const std::string& sql) {
    auto s = api.DB().Write([&](db::Conn& c) { return c.Run(sql); });
    ASSERT_TRUE(s.has_value()) << s.error().text() << " in " << sql;
  }
  int64_t count(const std::string& sql) {
    auto n = api.DB().Read([&](db::Conn& c) { return c.QueryInt(sql); });
    EXPECT_TRUE(n.has_value());
    // Gives -1 when the query fails or yields NULL. No count assertion here expects -1, so such a
    // failure shows up as a mismatch.
    return n && *n ? **n : -1;
  }
  HttpResponse call(std::string_view method, const std::string& path, const std::string& body = "") {
    return api.Client().Request(std::string(method), path, body, Bearer(admin));
  }
  boost::json::value ok(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    // On any status but 200 the expectation fails and a null value is returned instead of parsing
    // the error body.
    return r.status == 200 ? boost::json::parse(r.body) : boost::json::value();
  }
  size_t listedExams(const std::string& query = "") {
    return ok(call("GET", "/api/panel/admin/exams" + query)).at("exams").as_array().size();
  }

  ApiServer api;
  int64_t now = 0, ani = 0, exam = 0, lastExam = 0;
  std::string admin;
};

TEST_F(AdministrationApi, GroupsAreMadeRenamedArchivedAndDeletedOnlyWhenEmpty) {
  // The name is sent padded with spaces. The later 409 for "sas ganjil" shows that names are
  // compared after trimming, collapsing inner spaces and ignoring case.
  const int64_t group = ok(call("POST", "/api/panel/admin/exam-groups", R"({"name":"  SAS   Ganjil "})")).at("id").as_int64();
  const std::string path = fmt::format("/api/panel/admin/exam-groups/{}", group);
  struct {
    const char* method;
    std::string path, body;
    int status;
    const char* code;
    const char* message;
  } refused[] = {
      {"POST", "/api/panel/admin/exam-groups", R"({"name":"sas ganjil"})", 409, "grup_sudah_ada",
       "Nama grup itu sudah dipakai. Pilih nama lain."},
      {"POST", "/api/panel/admin/exam-groups", "{", 400, "ujian_tidak_valid", "Data grup rusak."},
      {"POST", "/api/panel/admin/exam-groups", R"({"name":"  "})", 400, "ujian_tidak_valid",
       "Nama grup harus diisi (maks. 60 karakter)."},
      {"PUT", "/api/panel/admin/exam-groups/99", R"({"name":"X"})", 404, "grup_tidak_ditemukan",
       "Grup ujian tidak ditemukan."},
      {"DELETE", "/api/panel/admin/exam-groups/x", "", 404, "grup_tidak_ditemukan", "Grup ujian tidak ditemukan."},
      {"POST", path + "/archive", R"({"archived":"ya"})", 400, "ujian_tidak_valid", "Data grup rusak."},
  };
  for (const auto& r : refused) {
    ExpectApiError(call(r.method, r.path, r.body), r.status, r.code, r.message, r.method + std::string(" ") + r.body);
  }
  // Renaming answers with the same id, and the group list then shows the new name.
  EXPECT_EQ(ok(call("PUT", path, R"({"name":"SAS Ganjil 2026"})")).at("id").as_int64(), group);
  auto groups = ok(call("GET", "/api/panel/admin/exam-groups")).at("groups");
  EXPECT_EQ(groups.at(0).at("name").as_string(), "SAS Ganjil 2026");

  // Once the exam belongs to the group, DELETE refuses with grup_tidak_kosong.
  run(fmt::format("UPDATE exams SET group_id = {} WHERE id = {}", group, exam));
  ExpectApiError(call("DELETE", path), 409, "grup_tidak_kosong",
                 "Grup masih berisi ujian. Pindahkan ujiannya ke grup lain, atau arsipkan saja grupnya.");
  // Archived, its exam leaves the default list and stays reachable through the group.
  EXPECT_EQ(listedExams(), 1u);
  // Archiving hides the group's exams from the default list only; filtering by ?group=<id> still
  // finds them, and unarchiving brings them back.
  ok(call("POST", path + "/archive", R"({"archived":true})"));
  EXPECT_EQ(listedExams(), 0u);
  EXPECT_EQ(listedExams(fmt::format("?group={}", group)), 1u);
  ok(call("POST", path + "/archive", R"({"archived":false})"));
  EXPECT_EQ(listedExams(), 1u);
  run("UPDATE exams SET group_id = NULL");
  // Only after the exam leaves the group does deletion go through and remove the group row.
  EXPECT_EQ(ok(call("DELETE", path)).at("id").as_int64(), group);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_groups"), 0);
  // The five audit rows are the create, the rename, both archive calls and the delete; the refused
  // calls add none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'grup_ujian.%'"), 5);
}

TEST_F(AdministrationApi, TheAbsentGetAMakeupExam) {
  const std::string absent = fmt::format("/api/panel/admin/exams/{}/absent", exam);
  // Only Budi (1002) has no attempt, so he alone is listed. His "scheduled" field stays empty
  // until a make-up includes him.
  auto list = ok(call("GET", absent)).at("students").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("participant_no").as_string(), "1002");
  EXPECT_EQ(list[0].at("scheduled").as_string(), "");
  ExpectApiError(call("GET", "/api/panel/admin/exams/99/absent"), 404, "ujian_tidak_ditemukan", "Ujian tidak ditemukan.");

  const int64_t start = now + 24 * Hour, end = start + 2 * Hour;
  const std::string item = fmt::format(R"({{"exam_id":{},"students":["1002"]}})", exam);
  // items must be an array; a string is refused before anything is created.
  ExpectApiError(call("POST", "/api/panel/admin/makeups", R"({"items":"IPA"})"), 400, "ujian_tidak_valid",
                 "Data ujian susulan rusak.");
  // Naming the same original exam twice refuses the whole request, and the exam count staying at 1
  // shows no make-up was made.
  ExpectApiError(call("POST", "/api/panel/admin/makeups",
                      fmt::format(R"({{"starts_at":{},"ends_at":{},"rooms":[],"items":[{},{}]}})", start, end, item, item)),
                 400, "ujian_tidak_valid", "Ujian asal yang sama dipilih dua kali.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams"), 1);

  // The make-up gets a session named 'Susulan', and its title "Susulan — IPA" then shows as Budi's
  // scheduled entry.
  auto made = ok(call("POST", "/api/panel/admin/makeups",
                      fmt::format(R"({{"starts_at":{},"ends_at":{},"rooms":[],"items":[{}]}})", start, end, item)));
  const int64_t makeup = made.at("ids").at(0).as_int64();
  EXPECT_EQ(ok(call("GET", absent)).at("students").at(0).at("scheduled").as_string(), "Susulan — IPA");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM exam_sessions WHERE exam_id = {} AND name = 'Susulan'", makeup)), 1);
  // A make-up of the make-up is refused with its title.
  ExpectApiError(call("POST", "/api/panel/admin/makeups",
                      fmt::format(R"({{"starts_at":{},"ends_at":{},"rooms":[],"items":[{{"exam_id":{},"students":["1002"]}}]}})",
                                  start, end, makeup)),
                 400, "ujian_tidak_valid", "Susulan — IPA sudah ujian susulan; pilih ujian aslinya.");
}

TEST_F(AdministrationApi, GradesAreLockedWhenNobodyWorksAndUnlockedByTheAdministrator) {
  const std::string lock = fmt::format("/api/panel/admin/exams/{}/lock", exam);
  const std::string unlock = fmt::format("/api/panel/admin/exams/{}/unlock", exam);
  // An in-progress attempt blocks the lock, and the refusal message names how many students are
  // still working.
  run("UPDATE attempts SET status = 'in_progress'");
  ExpectApiError(call("POST", lock), 409, "masih_mengerjakan",
                 "Masih ada 1 siswa yang sedang mengerjakan. Tunggu sampai semua selesai atau waktunya habis, lalu kunci.");
  run("UPDATE attempts SET status = 'finished'");
  // A late log row is put in place before locking; the lock rejects it and reports rejected_late
  // 1.
  run("INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, received_at, "
      "late) VALUES (1, 1, '\"x\"', 1, 1, 1, 2, 1)");
  EXPECT_EQ(ok(call("POST", lock)).at("rejected_late").as_int64(), 1);
  ExpectApiError(call("POST", lock), 409, "sudah_dikunci", "Nilai ujian ini sudah dikunci.");
  // Locking closes the exam's session and unlocking reopens it; a second lock or unlock is refused
  // with its own code.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM exam_sessions WHERE exam_id = {} AND status = 'closed'", exam)), 1);
  EXPECT_EQ(ok(call("POST", unlock)).at("status").as_string(), "ok");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM exam_sessions WHERE exam_id = {} AND status = 'closed'", exam)), 0);
  ExpectApiError(call("POST", unlock), 409, "belum_dikunci", "Nilai ujian ini belum dikunci.");
  // An unknown numeric id and a non-numeric id both answer 404 with the same message.
  ExpectApiError(call("POST", "/api/panel/admin/exams/99/lock"), 404, "ujian_tidak_ditemukan", "Ujian tidak ditemukan.");
  ExpectApiError(call("POST", "/api/panel/admin/exams/x/unlock"), 404, "ujian_tidak_ditemukan", "Ujian tidak ditemukan.");
}

TEST_F(AdministrationApi, ARehearsalIsCleanedUpFromThePlanItShowed) {
  // Only a simulation exam can be deleted together with its data, so the regular exam is refused
  // even on the read-only plan.
  ExpectApiError(call("GET", fmt::format("/api/panel/admin/exams/{}/simulation", exam)), 400, "ujian_tidak_valid",
                 "Hanya ujian simulasi yang bisa dihapus bersama datanya. Ujian biasa yang sudah dikerjakan tidak bisa "
                 "dihapus.");
  // This sets up a simulation exam for class SIM, with a student account marked is_simulation and
  // an in-progress attempt. The plan then reports the title, one student working and the account
  // number S01.
  const int64_t sim = examFor("Gladi", "SIM", true);
  run("INSERT INTO students (id, participant_no, name, class_name, password_hash, is_simulation, created_at) "
      "VALUES (50, 'S01', 'Simulasi 1', 'SIM', 'x', 1, 0)");
  run(fmt::format("INSERT INTO attempts (id, exam_id, session_id, student_id, status, seed, started_at, ends_at) "
                  "VALUES (50, {0}, {0}, 50, 'in_progress', 1, 0, 1)",
                  sim));
  const std::string plan = fmt::format("/api/panel/admin/exams/{}/simulation", sim);
  auto shown = ok(call("GET", plan));
  EXPECT_EQ(shown.at("title").as_string(), "Gladi");
  EXPECT_EQ(shown.at("working").as_int64(), 1);
  EXPECT_EQ(shown.at("account_numbers").at(0).as_string(), "S01");
  ExpectApiError(call("POST", plan + "/delete"), 400, "ujian_tidak_valid",
                 "Masih ada siswa yang mengerjakan ujian ini. Tunggu sampai semua selesai (atau kumpulkan paksa), lalu "
                 "hapus.");
  run("UPDATE attempts SET status = 'finished' WHERE id = 50");
  // Once the attempt is finished, deletion removes the attempt, the simulation account and the
  // exam itself, and the plan then answers 404.
  auto deleted = ok(call("POST", plan + "/delete"));
  EXPECT_EQ(deleted.at("attempts").as_int64(), 1);
  EXPECT_EQ(deleted.at("accounts").as_int64(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE participant_no = 'S01'"), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM exams WHERE id = {}", sim)), 0);
  ExpectApiError(call("GET", plan), 404, "ujian_tidak_ditemukan", "Ujian tidak ditemukan.");
}

}  // namespace
}  // namespace tavi::testing
