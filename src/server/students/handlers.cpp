// Student accounts for administrators.
#include "auth/staff_accounts.h"
#include "auth/students.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"
#include "server/students/errors.h"
#include "system/settings.h"

namespace tavi::server::students {

// The errors of student accounts as the API shows them.
void writeStudentError(http::ResponseWriter& w, const Error& err) {
  // The four known errors are tested in order; any other error becomes a 500 through serverError.
  if (Is(err, auth::ErrInvalidStudent)) {
    return writeError(w, 400, code::kDataTidakValid, auth::InvalidStudentMessage(err));
  }
  if (Is(err, auth::ErrParticipantTaken)) {
    return writeError(w, 409, code::kNomorDipakai, "Nomor peserta ini sudah dipakai siswa lain.");
  }
  if (Is(err, auth::ErrStudentNotFound)) return writeError(w, 404, code::kSiswaTidakDitemukan, "Siswa tidak ditemukan.");
  if (Is(err, auth::ErrStudentWorking)) {
    return writeError(w, 409, code::kSedangMengerjakan,
                      "Siswa ini sedang mengerjakan ujian; nonaktifkan setelah ujiannya selesai.");
  }
  serverError(w, err);
}

namespace {

// Both a failed body read and an unparsable body end here as the same 400.
void writeBadStudentBody(http::ResponseWriter& w) { writeError(w, 400, code::kDataTidakValid, "Data siswa rusak."); }

// Students' passwords are printed from these answers; no cache on the way may keep them.
void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// no-store is set before writeJSON, while headers can still change.
void writePassword(http::ResponseWriter& w, std::string_view password) {
  JsonWriter j;
  j.beginObject().field("password", password).endObject();
  noStore(w);
  writeJSON(w, 200, j.str());
}

}  // namespace

void handleClasses(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Only "all=1" passes true; any other value, or none, passes false.
  auto classes = auth::ListClasses(c.db, r.Query("all") == "1");
  if (!classes) return writeStudentError(w, classes.error());
  JsonWriter j;
  auth::WriteClasses(j, *classes);
  writeJSON(w, 200, j.str());
}

void handleStudentsList(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto students = auth::ListStudentsAdmin(c.db, r.Query("class"));
  if (!students) return writeStudentError(w, students.error());
  JsonWriter j;
  auth::WriteAdminStudents(j, *students);
  writeJSON(w, 200, j.str());
}

void handleStudentCards(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto cards = auth::ListCards(c.db, r.Query("class"));
  if (!cards) return writeStudentError(w, cards.error());
  // A failure to read the setting is a plain server error, not one of the student errors.
  auto url = system::GetSetting(c.db, "server_url");
  if (!url) return serverError(w, url.error());
  JsonWriter j;
  auth::WriteCards(j, *cards, *url);
  noStore(w);
  writeJSON(w, 200, j.str());
}

void handleStudentCreate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  // A failed read short-circuits to nullopt, so the parser never sees a partial body.
  auto in = body ? auth::ParseStudentInput(*body) : std::nullopt;
  if (!in) return writeBadStudentBody(w);
  auto password = auth::CreateStudent(c.db, r.Value<auth::Staff>()->username, c.now(), *in);
  if (!password) return writeStudentError(w, password.error());
  writePassword(w, *password);
}

void handleStudentUpdate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParseStudentInput(*body) : std::nullopt;
  if (!in) return writeBadStudentBody(w);
  // The number is kept in a named string so that a one-element span can point at it.
  const std::string no = r.PathParam("no");
  auto s = auth::UpdateStudent(c.db, r.Value<auth::Staff>()->username, no, c.now(), *in);
  if (!s) return writeStudentError(w, s.error());
  // After the update, the answer lists what WorkingStudents returns for this one number.
  auto working = auth::WorkingStudents(c.db, std::span<const std::string>(&no, 1));
  if (!working) return writeStudentError(w, working.error());
  JsonWriter j;
  j.beginObject().field("status", "ok").key("working");
  system::WriteStringList(j, *working);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleStudentsMove(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitBulk);
  auto in = body ? auth::ParseMoveRequest(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kDataTidakValid, "Data rusak.");
  auto moved = auth::MoveClass(c.db, r.Value<auth::Staff>()->username, in->participantNos, in->className, c.now());
  if (!moved) return writeStudentError(w, moved.error());
  JsonWriter j;
  j.beginObject().field("moved", *moved).endObject();
  writeJSON(w, 200, j.str());
}

void handleStudentActive(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto active = body ? auth::ParseActiveRequest(*body) : std::nullopt;
  // A body that cannot be read or does not name active or inactive gets the same 400.
  if (!active) return writeError(w, 400, code::kDataTidakValid, "Pilih aktif atau nonaktif.");
  auto s = auth::SetStudentActive(c.db, r.Value<auth::Staff>()->username, r.PathParam("no"), *active, c.now());
  if (!s) return writeStudentError(w, s.error());
  writeOK(w);
}

void handleStudentPassword(Context& c, http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  // One timestamp is used for both the reset and the throttle clearing, so both see the same
  // moment.
  const int64_t t = c.now();
  auto password = auth::ResetStudentPassword(c.db, r.Value<auth::Staff>()->username, no, t);
  if (!password) return writeStudentError(w, password.error());
  c.studentThrottle.ClearAccount(no, t);  // the new password must work at once, from any device
  writePassword(w, *password);
}

// Every path begins with /api/panel/admin/, so roleForPath makes staff authentication demand the
// admin role for all of them. Creation and password reset run in Lane::Login.
Area Rows() {
  static const Route rows[] = {
    {"GET", "/api/panel/admin/classes", Access::Staff, 0, false, &handleClasses},
    {"GET", "/api/panel/admin/students", Access::Staff, 0, true, &handleStudentsList},
    {"GET", "/api/panel/admin/students/cards", Access::Staff, 0, true, &handleStudentCards},
    {"POST", "/api/panel/admin/students", Access::Staff, LimitSingle, false, &handleStudentCreate, Lane::Login},
    {"PUT", "/api/panel/admin/students/{no}", Access::Staff, LimitSingle, false, &handleStudentUpdate},
    {"POST", "/api/panel/admin/students/move", Access::Staff, LimitBulk, false, &handleStudentsMove},
    {"POST", "/api/panel/admin/students/{no}/active", Access::Staff, LimitSingle, false, &handleStudentActive},
    {"POST", "/api/panel/admin/students/{no}/password", Access::Staff, LimitSingle, false,
     &handleStudentPassword, Lane::Login},
  };
  return {"students", rows};
}

}  // namespace tavi::server::students
