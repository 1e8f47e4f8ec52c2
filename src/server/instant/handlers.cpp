// A teacher's instant exams: creating one for her classes, her list, the token for the projector,
// closing, results, the grade lock, and the monitor of her exam with the proctor's single-student
// actions. Every route that names an exam checks first that it is the caller's instant exam; the
// student actions then check that the student is one of this exam's, and run on this exam's
// attempt only.
#include <optional>
#include <string>

#include "auth/session.h"
#include "auth/students.h"
#include "base/text.h"
#include "exam/instant.h"
#include "proctor/instant.h"
#include "question/package.h"
#include "report/excel.h"
#include "report/results.h"
#include "server/codes.h"
#include "server/context.h"
#include "server/errors.h"
#include "server/exams/handlers.h"
#include "server/finish/handlers.h"
#include "server/interventions/handlers.h"
#include "server/late/handlers.h"
#include "server/respond.h"
#include "server/results/handlers.h"
#include "server/route.h"
#include "sheet/write.h"
#include "server/scope.h"
#include "system/settings.h"

namespace tavi::server::instant {

namespace {

// Returns a reference into the Staff value stored on the request, so it is valid only while the
// request lives. Every handler here uses it as the acting teacher.
const std::string& caller(const http::Request& r) { return r.Value<auth::Staff>()->username; }

// Rows read by writeMapped: each pairs an error kind with its status, code and message. The
// invalid-exam row carries an empty message.
constexpr ErrorAnswer kErrors[] = {
    {&exam::ErrInvalidExam, 400, code::kIsianTidakValid, ""},
    {&exam::ErrNotOwner, 403, code::kBukanMilikmu, "Ujian instan ini milik guru lain."},
    {&exam::ErrExamNotFound, 404, code::kUjianTidakDitemukan, "Ujian instan tidak ditemukan."},
};

// The answer for the failures of the instant exams. A schedule conflict comes with its record, but
// never offers to exclude the students from the other exam: that exam is not the teacher's.
void writeInstantError(http::ResponseWriter& w, const Error& err) {
  // A schedule conflict is checked before the table. ConflictOf yields a pointer into the error,
  // so the record is copied before excludeOther is cleared.
  if (const exam::Conflict* found = exam::ConflictOf(err)) {
    exam::Conflict c = *found;
    c.excludeOther = false;
    JsonWriter j;
    // Shape: {"error": {"code", "message", "conflict": {...}}} with status 400, so the panel gets
    // both the text and the conflicting record.
    j.beginObject().key("error").beginObject();
    j.field("code", code::kIsianTidakValid).field("message", err.text()).key("conflict");
    exam::WriteConflict(j, c);
    j.endObject().endObject();
    return writeJSON(w, 400, j.str());
  }
  writeMapped(w, err, kErrors);
}

// The instant exam of the path, when it is the caller's; nullopt when the refusal has been written.
std::optional<int64_t> ownedExam(Context& c, http::Request& r, http::ResponseWriter& w) {
  // An id that the parameter check rejects gets the same not-found answer as an unknown exam, so
  // the client cannot tell the two apart.
  auto id = positiveParam(r);
  if (!id) {
    writeInstantError(w, exam::ErrExamNotFound);
    return std::nullopt;
  }
  // Its failures are mapped like every other here: ErrNotOwner becomes 403 and ErrExamNotFound
  // becomes 404 through kErrors, and anything else is answered as writeMapped decides.
  if (auto s = exam::InstantOwnedBy(c.db, caller(r), *id); !s) {
    writeInstantError(w, s.error());
    return std::nullopt;
  }
  return id;
}

// These refusals use kBukanUjianmu, a different code from kBukanMilikmu in kErrors, so the panel
// can tell a foreign student or attempt from a foreign exam.
void writeNotHers(http::ResponseWriter& w, std::string_view message) {
  writeError(w, 403, code::kBukanUjianmu, message);
}

// The single-student actions of the monitor: the caller's exam, a student of it (by the latest
// attempt when `latestAttempt`), and this exam's attempt of the student (-1 when none) handed to
// the proctor's handler, which then acts on that attempt alone.
template <HandlerFn handler, bool latestAttempt>
void instantStudent(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Three checks run in order, and any of them can stop the request: ownership of the exam, then
  // the student's place in it, then the attempt. The handler runs only if all three pass.
  auto id = ownedExam(c, r, w);
  if (!id) return;
  const std::string no = r.PathParam("no");
  // latestAttempt is true for the reset, unlock, extend and finish rows and false for the two
  // merges rows. The scope check also gets the caller and the current time.
  auto in = exam::InstantStudentInScope(c.db, caller(r), *id, no, latestAttempt, c.now());
  if (!in) return serverError(w, in.error());
  // A failed lookup is a server error, while a clean false means the student is not in this exam
  // and is refused with 403.
  if (!*in) return writeNotHers(w, "Siswa ini tidak mengikuti ujian instan ini.");
  // The request's attempt parameter is checked against this exam. ErrForeignAttempt becomes a 403,
  // and any other failure is a server error.
  auto attempt = exam::InstantAttempt(c.db, *id, no, attemptParam(r));
  if (!attempt) {
    if (Is(attempt.error(), exam::ErrForeignAttempt)) {
      return writeNotHers(w, "Pengerjaan itu bukan pengerjaan ujian instan ini.");
    }
    return serverError(w, attempt.error());
  }
  // The attempt is stored on the request before the proctor's handler is called, since that
  // handler acts on the AttemptContext it finds there.
  r.SetValue(AttemptContext{*attempt});
  handler(c, r, w);
}

}  // namespace

void handleInstantList(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Four reads build the page: the caller's exams, all packages, the classes without the all flag,
  // and the server_url setting. Any failure stops with a server error.
  auto exams = exam::ListInstant(c.db, caller(r), c.now());
  if (!exams) return serverError(w, exams.error());
  auto packages = question::ListPackages(c.db);
  if (!packages) return serverError(w, packages.error());
  auto classes = auth::ListClasses(c.db, false);
  if (!classes) return serverError(w, classes.error());
  auto url = system::GetSetting(c.db, "server_url");
  if (!url) return serverError(w, url.error());
  JsonWriter j;
  j.beginObject().key("exams");
  exam::WriteInstantExams(j, *exams);
  j.key("packages");
  question::WritePackageSummaries(j, *packages);
  // Classes are written field by field here rather than through a shared writer, so adding a class
  // field means adding it here too.
  j.key("classes").beginArray();
  for (const auto& cl : *classes) {
    j.beginObject().field("class_name", cl.className).field("students", cl.students);
    j.field("without_password", cl.withoutPassword).field("simulation", cl.simulation).field("inactive", cl.inactive);
    j.endObject();
  }
  j.endArray().field("server_url", *url).endObject();
  writeJSON(w, 200, j.str());
}

void handleInstantPickable(Context& c, http::Request&, http::ResponseWriter& w) {
  auto students = auth::ListStudentsAdmin(c.db, "");
  if (!students) return serverError(w, students.error());
  JsonWriter j;
  j.beginObject().key("students").beginArray();
  for (const auto& s : *students) {
    // Inactive and simulation students are skipped, which is why the active and simulation fields
    // below are written as constants.
    if (!s.active || s.simulation) continue;
    j.beginObject().field("participant_no", s.participantNo).field("name", s.name).field("class_name", s.className);
    j.field("active", true).field("simulation", false).endObject();
  }
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void handleInstantBusy(Context& c, http::Request& r, http::ResponseWriter& w) {
  long long duration = 0;
  // A missing or unparsable duration becomes 0 and is still passed on; this query is never
  // refused.
  if (!text::ParseInt(r.Query("duration"), duration)) duration = 0;
  auto busy = exam::InstantBusy(c.db, duration, c.now());
  if (!busy) return serverError(w, busy.error());
  JsonWriter j;
  j.beginObject().key("busy").beginObject();
  // Shape: {"busy": {participant number: [titles...]}}, with one array for each entry in the map
  // that InstantBusy returns.
  for (const auto& [no, titles] : *busy) {
    j.key(no).beginArray();
    for (const auto& t : titles) j.value(t);
    j.endArray();
  }
  j.endObject().endObject();
  writeJSON(w, 200, j.str());
}

void handleInstantCreate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitBulk);
  auto in = body ? exam::ParseInstantInput(*body) : std::nullopt;
  // A body over LimitBulk, bad JSON and input that does not parse all get the same 400, which asks
  // for a reload.
  if (!in) return writeError(w, 400, code::kDataTidakLengkap, "Data ujian rusak. Muat ulang halaman.");
  auto id = exam::CreateInstant(c.db, caller(r), c.now(), std::move(*in));
  // Creation failures go through writeInstantError, so a schedule conflict comes back with its
  // record.
  if (!id) return writeInstantError(w, id.error());
  JsonWriter j;
  j.beginObject().field("id", *id).endObject();
  writeJSON(w, 200, j.str());
}

void handleInstantClose(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Close and token skip ownedExam. The caller goes to the exam layer with the id, and its
  // failures are mapped by writeInstantError.
  auto id = positiveParam(r);
  if (!id) return writeInstantError(w, exam::ErrExamNotFound);
  if (auto s = exam::CloseInstant(c.db, caller(r), *id, c.now()); !s) return writeInstantError(w, s.error());
  writeOK(w);
}

void handleInstantToken(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeInstantError(w, exam::ErrExamNotFound);
  // Each call passes the caller and the time to RotateInstantToken and answers {"token": ...} with
  // the value it returns.
  auto token = exam::RotateInstantToken(c.db, caller(r), *id, c.now());
  if (!token) return writeInstantError(w, token.error());
  JsonWriter j;
  j.beginObject().field("token", *token).endObject();
  writeJSON(w, 200, j.str());
}

void handleInstantExtendAll(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = ownedExam(c, r, w);
  if (!id) return;
  // Past the ownership check, the exam-wide extension is the shared intervention code, given this
  // exam's id.
  interventions::extendExam(c, r, w, *id);
}

void handleInstantLock(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = ownedExam(c, r, w);
  if (!id) return;
  exams::lockGrades(c, r, w, *id);
}

void handleInstantResults(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = ownedExam(c, r, w);
  if (!id) return;
  // The third argument is false here and true in the workbook route below, which is the variant
  // with every answer.
  auto results = report::GetExamResults(c.db, *id, false);
  if (!results) return writeInstantError(w, results.error());
  results::writeExamResults(w, *results);
}

// The same results as a workbook, with every answer.
void handleInstantResultsExcel(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = ownedExam(c, r, w);
  if (!id) return;
  auto results = report::GetExamResults(c.db, *id, true);
  if (!results) return writeInstantError(w, results.error());
  // One timestamp feeds both the workbook and its file name, so the two match.
  const int64_t t = c.now();
  auto bytes = report::ExamExcel(t, *results);
  if (!bytes) return serverError(w, bytes.error());
  writeXLSX(w, sheet::FileName("nilai", results->title, t), *bytes);
}

void handleInstantStudents(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = ownedExam(c, r, w);
  if (!id) return;
  const int64_t t = c.now();
  // The scope gives owned and running lists for the caller at time t; no_assignment in the answer
  // is true when owned is empty.
  auto scope = exam::InstantScope(c.db, caller(r), *id, t);
  if (!scope) return serverError(w, scope.error());
  // The presence snapshot is taken once and passed with the same t, so every row is judged at one
  // moment, and server_now echoes that moment in the answer.
  auto rows = proctor::ListInstantStudents(c.db, c.presence.Snapshot(), t, scope->owned, scope->running);
  if (!rows) return serverError(w, rows.error());
  JsonWriter j;
  j.beginObject().key("students").beginArray();
  for (const auto& row : *rows) row.WriteJSON(j);
  j.endArray().field("no_assignment", scope->owned.empty()).field("server_now", t).endObject();
  writeJSON(w, 200, j.str());
}

void handleInstantPassword(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeInstantError(w, exam::ErrExamNotFound);
  // This route checks ownership inside InstantStudentPassword rather than through ownedExam, so
  // ErrNotOwner here is answered as a foreign student with kBukanUjianmu.
  auto password = exam::InstantStudentPassword(c.db, caller(r), *id, r.PathParam("no"), c.now());
  if (!password) {
    if (Is(password.error(), exam::ErrNotOwner)) {
      return writeNotHers(w, "Siswa ini tidak mengikuti ujian instan milikmu.");
    }
    // ErrNoInitialPassword is a 409: the initial password is not stored, and the message sends the
    // teacher to an admin reset.
    if (Is(password.error(), exam::ErrNoInitialPassword)) {
      return writeError(w, 409, code::kPasswordTidakDiketahui,
                        "Password awal siswa ini tidak tersimpan (sudah diganti atau di-reset). Minta admin "
                        "mereset password-nya.");
    }
    return writeInstantError(w, password.error());
  }
  // Set before writeJSON writes the status and body, so the password answer stays out of caches.
  w.Header().Set("Cache-Control", "no-store");
  JsonWriter j;
  j.beginObject().field("password", *password).endObject();
  writeJSON(w, 200, j.str());
}

void handleInstantLive(Context& c, http::Request& r, http::ResponseWriter& w) {
  // There is no exam id: the live status covers the caller's instant exams at the current time and
  // is answered as running and working.
  auto live = exam::InstantLiveStatus(c.db, caller(r), c.now());
  if (!live) return serverError(w, live.error());
  JsonWriter j;
  j.beginObject().field("running", live->running).field("working", live->working).endObject();
  writeJSON(w, 200, j.str());
}

void handleInstantLate(Context& c, http::Request& r, http::ResponseWriter& w) {
  // After the ownership check, the shared late list runs with a filter that keeps only items whose
  // examId equals this id.
  auto id = ownedExam(c, r, w);
  if (!id) return;
  // Past the ownership check the exam is the caller's: she always has an assignment here.
  late::listLate(c, w, [&](const answer::LateItem& item) { return item.examId == *id; }, false);
}

void handleInstantDecideLate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = ownedExam(c, r, w);
  if (!id) return;
  // Static, so the answer outlives this call. decideLate receives it together with a filter that
  // accepts only owners of this exam.
  static constexpr ErrorAnswer otherExam{nullptr, 403, code::kBukanUjianmu,
                                         "Ada jawaban dari ujian lain. Muat ulang halaman."};
  late::decideLate(c, r, w, [&](const answer::LateOwner& o) { return o.examId == *id; }, otherExam);
}

Area Rows() {
  // Literal segments such as students, busy and live sit directly under /instant, while the id
  // routes have a further segment after {id}, so the two kinds do not collide. The monitor's
  // student actions are instances of instantStudent.
  static const Route rows[] = {
      {"GET", "/api/panel/guru/instant", Access::Staff, 0, true, &handleInstantList},
      {"GET", "/api/panel/guru/instant/{id}/results.xlsx", Access::Staff, 0, false, &handleInstantResultsExcel},
      {"POST", "/api/panel/guru/instant", Access::Staff, LimitBulk, false, &handleInstantCreate},
      {"GET", "/api/panel/guru/instant/students", Access::Staff, 0, true, &handleInstantPickable},
      {"GET", "/api/panel/guru/instant/busy", Access::Staff, 0, false, &handleInstantBusy},
      {"GET", "/api/panel/guru/instant/live", Access::Staff, 0, false, &handleInstantLive},
      {"GET", "/api/panel/guru/instant/{id}/results", Access::Staff, 0, true, &handleInstantResults},
      {"POST", "/api/panel/guru/instant/{id}/extend", Access::Staff, LimitSingle, false, &handleInstantExtendAll},
      {"POST", "/api/panel/guru/instant/{id}/lock", Access::Staff, LimitSingle, false, &handleInstantLock},
      {"POST", "/api/panel/guru/instant/{id}/close", Access::Staff, LimitSingle, false, &handleInstantClose},
      {"POST", "/api/panel/guru/instant/{id}/token", Access::Staff, LimitSingle, false, &handleInstantToken},
      {"GET", "/api/panel/guru/instant/{id}/monitor/students", Access::Staff, 0, false, &handleInstantStudents},
      {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/reset", Access::Staff, LimitSingle, false,
       &instantStudent<&interventions::handlePanelResetStudent, true>},
      {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/unlock", Access::Staff, LimitSingle, false,
       &instantStudent<&finish::handlePanelUnlock, true>},
      {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/extend", Access::Staff, LimitSingle, false,
       &instantStudent<&interventions::handlePanelExtend, true>},
      {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/finish", Access::Staff, LimitSingle, false,
       &instantStudent<&interventions::handlePanelForceFinish, true>},
      {"GET", "/api/panel/guru/instant/{id}/monitor/students/{no}/merges", Access::Staff, 0, false,
       &instantStudent<&late::handlePanelMerges, false>},
      {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/merges", Access::Staff, LimitSingle, false,
       &instantStudent<&late::handlePanelDecideMerges, false>},
      {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/password", Access::Staff, LimitSingle, false,
       &handleInstantPassword},
      {"GET", "/api/panel/guru/instant/{id}/monitor/late", Access::Staff, 0, false, &handleInstantLate},
      {"POST", "/api/panel/guru/instant/{id}/monitor/late", Access::Staff, LimitSingle, false,
       &handleInstantDecideLate},
  };
  // The array is static, so the area's rows stay valid after return.
  return {"instant", rows};
}

}  // namespace tavi::server::instant
