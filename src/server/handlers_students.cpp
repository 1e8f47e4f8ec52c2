// Student accounts for administrators.
#include "auth/staff_accounts.h"
#include "auth/students.h"
#include "server/respond.h"
#include "server/server.h"
#include "system/settings.h"

namespace tavi::server {

namespace {

// The errors of student accounts as the API shows them.
void writeStudentError(http::ResponseWriter& w, const Error& err) {
  // Only the invalid-input case builds its message from the error itself, through
  // InvalidStudentMessage. The other cases use fixed text, and unmatched errors end in
  // serverError.
  if (Is(err, auth::ErrInvalidStudent)) {
    return writeError(w, 400, "data_tidak_valid", auth::InvalidStudentMessage(err));
  }
  if (Is(err, auth::ErrParticipantTaken)) {
    return writeError(w, 409, "nomor_dipakai", "Nomor peserta ini sudah dipakai siswa lain.");
  }
  if (Is(err, auth::ErrStudentNotFound)) return writeError(w, 404, "siswa_tidak_ditemukan", "Siswa tidak ditemukan.");
  // ErrStudentWorking is a 409 like ErrParticipantTaken, and the client tells the two apart by the
  // code string.
  if (Is(err, auth::ErrStudentWorking)) {
    return writeError(w, 409, "sedang_mengerjakan",
                      "Siswa ini sedang mengerjakan ujian; nonaktifkan setelah ujiannya selesai.");
  }
  serverError(w, err);
}

// Answer for a body that could not be read within the limit or did not parse.
void writeBadStudentBody(http::ResponseWriter& w) { writeError(w, 400, "data_tidak_valid", "Data siswa rusak."); }

// Students' passwords are printed from these answers; no cache on the way may keep them.
void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// Unlike the staff helper of the same name, this answer carries Cache-Control: no-store, set
// before writeJSON writes the status and body.
void writePassword(http::ResponseWriter& w, std::string_view password) {
  JsonWriter j;
  j.beginObject().field("password", password).endObject();
  noStore(w);
  writeJSON(w, 200, j.str());
}

}  // namespace

void Server::handleClasses(http::Request& r, http::ResponseWriter& w) {
  // Only the exact query value "1" selects the all variant. An absent or different value passes
  // false, the same flag the instant exam list uses.
  auto classes = auth::ListClasses(db_, r.Query("all") == "1");
  if (!classes) return writeStudentError(w, classes.error());
  JsonWriter j;
  auth::WriteClasses(j, *classes);
  writeJSON(w, 200, j.str());
}

void Server::handleStudentsList(http::Request& r, http::ResponseWriter& w) {
  // An absent class query arrives as an empty string and is passed on unchanged; the instant
  // picker passes the same value.
  auto students = auth::ListStudentsAdmin(db_, r.Query("class"));
  if (!students) return writeStudentError(w, students.error());
  JsonWriter j;
  auth::WriteAdminStudents(j, *students);
  writeJSON(w, 200, j.str());
}

void Server::handleStudentCards(http::Request& r, http::ResponseWriter& w) {
  auto cards = auth::ListCards(db_, r.Query("class"));
  if (!cards) return writeStudentError(w, cards.error());
  // The server_url setting is written into the cards. A failure to read it is a plain server
  // error, not mapped as a student error.
  auto url = system::GetSetting(db_, "server_url");
  if (!url) return serverError(w, url.error());
  JsonWriter j;
  auth::WriteCards(j, *cards, *url);
  // The cards are marked no-store as well, so caches keep them no more than the password answers.
  noStore(w);
  writeJSON(w, 200, j.str());
}

void Server::handleStudentCreate(http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParseStudentInput(*body) : std::nullopt;
  if (!in) return writeBadStudentBody(w);
  // On success the auth layer returns the new student's password, which is the whole answer.
  auto password = auth::CreateStudent(db_, r.Value<auth::Staff>()->username, now(), *in);
  if (!password) return writeStudentError(w, password.error());
  writePassword(w, *password);
}

void Server::handleStudentUpdate(http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParseStudentInput(*body) : std::nullopt;
  if (!in) return writeBadStudentBody(w);
  // The path number is held in a named string so that a one-element span can point at it below.
  const std::string no = r.PathParam("no");
  auto s = auth::UpdateStudent(db_, r.Value<auth::Staff>()->username, no, now(), *in);
  if (!s) return writeStudentError(w, s.error());
  // After the update, the same student is looked up among those working. The answer is
  // {"status":"ok","working":[...]}, and the list holds this number only if that lookup returns
  // it.
  auto working = auth::WorkingStudents(db_, std::span<const std::string>(&no, 1));
  if (!working) return writeStudentError(w, working.error());
  JsonWriter j;
  j.beginObject().field("status", "ok").key("working");
  system::WriteStringList(j, *working);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void Server::handleStudentsMove(http::Request& r, http::ResponseWriter& w) {
  // Moves take the larger LimitBulk, matching the route row, because one request carries a list of
  // participant numbers.
  auto body = readBodyLimit(r, LimitBulk);
  auto in = body ? auth::ParseMoveRequest(*body) : std::nullopt;
  if (!in) return writeError(w, 400, "data_tidak_valid", "Data rusak.");
  auto moved = auth::MoveClass(db_, r.Value<auth::Staff>()->username, in->participantNos, in->className, now());
  if (!moved) return writeStudentError(w, moved.error());
  JsonWriter j;
  // The answer reports as moved the count that MoveClass returns.
  j.beginObject().field("moved", *moved).endObject();
  writeJSON(w, 200, j.str());
}

void Server::handleStudentActive(http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto active = body ? auth::ParseActiveRequest(*body) : std::nullopt;
  if (!active) return writeError(w, 400, "data_tidak_valid", "Pilih aktif atau nonaktif.");
  auto s = auth::SetStudentActive(db_, r.Value<auth::Staff>()->username, r.PathParam("no"), *active, now());
  if (!s) return writeStudentError(w, s.error());
  writeOK(w);
}

void Server::handleStudentPassword(http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  // One timestamp serves both the reset and the throttle clearing, so they record the same moment.
  const int64_t t = now();
  auto password = auth::ResetStudentPassword(db_, r.Value<auth::Staff>()->username, no, t);
  if (!password) return writeStudentError(w, password.error());
  // Clearing happens only after the reset has succeeded, so a failed reset leaves the account's
  // throttle state as it was.
  studentThrottle_.ClearAccount(no, t);  // the new password must work at once, from any device
  writePassword(w, *password);
}

std::span<const Route> Server::studentRoutes() {
  // The create and reset rows, which answer with a password, run in Lane::Login. The list and
  // cards rows set the fifth field to true, unlike the others.
  static const Route rows[] = {
    {"GET", "/api/panel/admin/classes", Access::Staff, 0, false, &Server::handleClasses},
    {"GET", "/api/panel/admin/students", Access::Staff, 0, true, &Server::handleStudentsList},
    {"GET", "/api/panel/admin/students/cards", Access::Staff, 0, true, &Server::handleStudentCards},
    {"POST", "/api/panel/admin/students", Access::Staff, LimitSingle, false, &Server::handleStudentCreate, Lane::Login},
    {"PUT", "/api/panel/admin/students/{no}", Access::Staff, LimitSingle, false, &Server::handleStudentUpdate},
    {"POST", "/api/panel/admin/students/move", Access::Staff, LimitBulk, false, &Server::handleStudentsMove},
    {"POST", "/api/panel/admin/students/{no}/active", Access::Staff, LimitSingle, false, &Server::handleStudentActive},
    {"POST", "/api/panel/admin/students/{no}/password", Access::Staff, LimitSingle, false,
     &Server::handleStudentPassword, Lane::Login},
  };
  // The array is static, so the span stays valid after return.
  return rows;
}

}  // namespace tavi::server
