// A proctor's interventions through the API: each kept to the proctor's rooms, bulk lists refused
// whole when one student is outside them, and the old device's fate after a reset.
#include <gtest/gtest.h>

#include <string>

#include "api/proctoring_fixture.h"

namespace tavi::testing {
namespace {

// Proctoring fixture with a helper that builds a student route from a participant number and an
// action name.
class InterventionsApi : public ProctoringApi {
 protected:
  std::string studentPath(const std::string& no, const std::string& action) {
    return "/api/panel/proktor/students/" + no + "/" + action;
  }
};

TEST_F(InterventionsApi, ResetMovesTheStudentToANewDeviceAndClearsFailedLogins) {
  // 1001 works in lab1, the room of rina's duty; 1002 is in lab2.
  const int64_t a = attempt(ani, now + Hour, lab1);
  // A wrong password typed on the new device before the proctor came.
  auto wrong = api.Client().Post("/api/student/login", R"({"participant_no":"1001","password":"salah"})",
                                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(wrong.status, 401) << wrong.body;
  // The throttle must hold an entry here, so its size of 0 after the reset shows that the reset
  // cleared it.
  ASSERT_GT(api.Server().StudentThrottle().Size(), 0u);

  // 1002 is in another room, so rina's reset is refused before anything changes; an unknown number
  // is a 404.
  ExpectApiError(call("POST", studentPath("1002", "reset"), rina), 403, "bukan_ruangmu",
              "Siswa ini tidak berada di ruang tugasmu hari ini.", "another room");
  ExpectApiError(call("POST", studentPath("9999", "reset"), rina), 404, "siswa_tidak_ditemukan",
              "Siswa dengan nomor peserta itu tidak ada.", "unknown number");

  auto reset = call("POST", studentPath("1001", "reset"), rina);
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, R"({"participant_no":"1001","session_version":2})" "\n");
  // The failed login counted against 1001 is gone after her reset.
  EXPECT_EQ(api.Server().StudentThrottle().Size(), 0u);
  // The old device's token now gets 409 sesi_dipindah.
  auto old = call("POST", "/api/student/heartbeat", aniToken, R"({"pending":0,"attempt_id":0})");
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(ErrorCode(old), "sesi_dipindah");
  // The reset leaves the attempt in progress with its end unchanged: now + Hour.
  EXPECT_EQ(text("SELECT status || ' ' || ends_at FROM attempts WHERE id = " + std::to_string(a)),
            "in_progress " + std::to_string(now + Hour));

  // Bulk resets refused whole: one student of another room, a padded number that is trimmed to
  // 1002 in the message, an empty list and a broken body.
  struct Case {
    std::string what, token, body;
    int status;
    std::string code, message;
  } bulk[] = {
      {"one of another room", rina, R"({"participant_nos":["1001","1002"]})", 403, "bukan_ruangmu",
       "Belum ada yang di-reset: 1 siswa tidak berada di ruang tugasmu hari ini (1002)."},
      {"padded number of another room", rina, R"({"participant_nos":[" 1002 "]})", 403, "bukan_ruangmu",
       "Belum ada yang di-reset: 1 siswa tidak berada di ruang tugasmu hari ini (1002)."},
      {"empty list", rina, R"({"participant_nos":[]})", 400, "data_tidak_valid", "Pilih siswa yang di-reset."},
      {"broken body", rina, "{", 400, "data_tidak_valid", "Pilih siswa yang di-reset."},
  };
  for (const auto& c : bulk) ExpectApiError(call("POST", "/api/panel/proktor/bulk-reset", c.token, c.body), c.status, c.code, c.message, c.what);
  std::string many = R"({"participant_nos":[)";
  // Numbers "0" to "2000", 2001 in all, one over the limit of 2000; the comma goes before every
  // item but the first.
  for (int i = 0; i < 2001; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  // admin has no room limit, so only the size check can refuse this list.
  ExpectApiError(call("POST", "/api/panel/proktor/bulk-reset", admin, many), 400, "terlalu_banyak",
              "Maksimal 2000 siswa sekali reset.", "2001 numbers");
  // The highest session_version is still 2, so no refused bulk request reset anyone.
  EXPECT_EQ(count("SELECT MAX(session_version) FROM students"), 2) << "nothing was reset by the refused requests";

  // Unknown numbers do not refuse the list: 9999 is reported back, while 1001 and 1002 are reset.
  auto done = call("POST", "/api/panel/proktor/bulk-reset", admin, R"({"participant_nos":["1001","1002","9999"]})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"done":2,"unknown":["9999"]})" "\n");
}

TEST_F(InterventionsApi, MoreTimeForAStudentARoomOrEveryRoom) {
  const int64_t a = attempt(ani, now + Hour, lab1);
  attempt(budi, now + Hour, lab2);

  auto one = call("POST", studentPath("1001", "extend"), rina, R"({"minutes":5})");
  ASSERT_EQ(one.status, 200) << one.body;
  // ends_at was now + Hour, so five minutes give now + Hour + 5 * Minute.
  EXPECT_EQ(one.body, R"({"ends_at":)" + std::to_string(now + Hour + 5 * Minute) + "}\n");

  const std::string room1 = "/api/panel/proktor/rooms/" + std::to_string(lab1) + "/extend";
  const std::string room2 = "/api/panel/proktor/rooms/" + std::to_string(lab2) + "/extend";
  // Each refusal with its status, code and message: unreadable or out-of-range minutes (1–120,
  // room routes too), a student who has not started, another room's student or room, a room id
  // that is not a number, a wrong method, and tono's all-rooms call, refused with tidak_ada_ruang.
  struct Case {
    std::string what, method, path, token, body;
    int status;
    std::string code, message;
  } refused[] = {
      {"unreadable minutes", "POST", studentPath("1001", "extend"), rina, R"({"minutes":"5"})", 400,
       "data_tidak_lengkap", "Isi tambahan waktu dalam menit."},
      {"0 minutes", "POST", studentPath("1001", "extend"), rina, R"({"minutes":0})", 400, "menit_tidak_valid",
       "Tambahan waktu harus 1–120 menit."},
      {"121 minutes to a room", "POST", room1, rina, R"({"minutes":121})", 400, "menit_tidak_valid",
       "Tambahan waktu harus 1–120 menit."},
      {"not started", "POST", studentPath("1002", "extend"), admin, R"({"minutes":5})", 404, "siswa_tidak_ditemukan",
       "Siswa ini belum mulai ujian."},
      {"another room's student", "POST", studentPath("1002", "extend"), rina, R"({"minutes":5})", 403, "bukan_ruangmu",
       "Siswa ini tidak berada di ruang tugasmu hari ini."},
      {"another room", "POST", room2, rina, R"({"minutes":5})", 403, "bukan_ruangmu",
       "Ruang ini bukan ruang tugasmu hari ini."},
      {"room id not a number", "POST", "/api/panel/proktor/rooms/abc/extend", rina, R"({"minutes":5})", 404,
       "ruang_tidak_ditemukan", "Ruang tidak ditemukan."},
      {"PUT", "PUT", room1, rina, R"({"minutes":5})", 405, "metode_salah", "Gunakan POST."},
      {"every room without one", "POST", "/api/panel/proktor/rooms/all/extend", tono, R"({"minutes":5})", 403,
       "tidak_ada_ruang", "Belum ada ruang tugasmu hari ini. Minta admin menugaskanmu di jadwal sesi."},
  };
  // Budi has no attempt yet for the "not started" case; it is added below.
  insert("DELETE FROM attempts WHERE student_id = ?", budi);
  for (const auto& c : refused) ExpectApiError(call(c.method, c.path, c.token, c.body), c.status, c.code, c.message, c.what);
  // 1002's attempt in lab2 is restored for the room and all-rooms calls below.
  attempt(budi, now + Hour, lab2);

  // lab1 holds only the attempt of 1001, so one attempt is extended.
  auto room = call("POST", room1, rina, R"({"minutes":10})");
  EXPECT_EQ(room.body, R"({"extended":1})" "\n");
  // admin's all-rooms call reaches both attempts, in lab1 and lab2.
  auto all = call("POST", "/api/panel/proktor/rooms/all/extend", admin, R"({"minutes":1})");
  EXPECT_EQ(all.body, R"({"extended":2})" "\n");
  // 1001 got 5, then 10 for the room, then 1 for all rooms: now + Hour + 16 * Minute.
  EXPECT_EQ(count("SELECT ends_at FROM attempts WHERE id = " + std::to_string(a)), now + Hour + 16 * Minute);

  // Once grades are locked, the extension is refused with 409.
  insert("UPDATE exams SET grades_locked_at = 1");
  ExpectApiError(call("POST", studentPath("1001", "extend"), rina, R"({"minutes":5})"), 409, "nilai_dikunci",
              "Nilai ujian ini sudah dikunci (final). Minta admin membuka kunci jika memang harus diubah.", "locked");
}

TEST_F(InterventionsApi, ForceFinishOneOrAList) {
  attempt(ani, now + Hour, lab1);
  auto done = call("POST", studentPath("1001", "finish"), rina);
  ASSERT_EQ(done.status, 200) << done.body;
  // 0 answered since the attempt saved no answers.
  EXPECT_EQ(done.body, R"({"answered":0})" "\n");
  // Finishing a finished attempt is a 409, not a repeat.
  ExpectApiError(call("POST", studentPath("1001", "finish"), rina), 409, "sudah_selesai",
              "Pengerjaan siswa ini sudah selesai.", "finished already");
  ExpectApiError(call("POST", studentPath("1002", "finish"), admin), 404, "siswa_tidak_ditemukan",
              "Siswa ini belum mulai ujian.", "not started");

  attempt(budi, now + Hour, lab2);
  // 1002's item carries attempt_id 0 next to his number.
  const std::string items = R"({"items":[{"participant_no":"1001"},{"participant_no":"1002","attempt_id":0}]})";
  // One student of another room refuses the whole list for rina.
  ExpectApiError(call("POST", "/api/panel/proktor/bulk-finish", rina, items), 403, "bukan_ruangmu",
              "Belum ada yang dikumpulkan: 1 siswa tidak berada di ruang tugasmu hari ini (1002).", "another room");
  // 1002's attempt is still the one in progress, so nothing was finished by the refused list.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts WHERE status = 'in_progress'"), 1) << "nothing finished";
  ExpectApiError(call("POST", "/api/panel/proktor/bulk-finish", rina, R"({"items":[]})"), 400, "data_tidak_valid",
              "Pilih siswa yang dikumpulkan.", "empty");

  // admin finishes 1002 and reports 1001 as skipped because she was finished already, instead of
  // refusing the list.
  auto bulk = call("POST", "/api/panel/proktor/bulk-finish", admin, items);
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.body, R"({"done":1,"skipped":[{"participant_no":"1001","reason":"sudah_selesai"}]})" "\n");
}

}  // namespace
}  // namespace tavi::testing
