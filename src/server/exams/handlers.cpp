// Exam administration: the administrator's exam list, creating, changing and deleting exams,
// exclusions, the busy lookup of the exam editor, the manual order of a day, exam groups, the
// sessions of an exam, make-up exams for the absent, cleaning up a simulation, and grade locks.
#include <map>
#include <optional>

#include "auth/session.h"
#include "auth/students.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/exams.h"
#include "exam/grade_lock.h"
#include "exam/groups.h"
#include "exam/makeups.h"
#include "exam/participants.h"
#include "exam/sessions.h"
#include "exam/simulation.h"
#include "question/package.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/exams/handlers.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"

namespace tavi::server::exams {

namespace {

// Dereferences the staff value unchecked; every row of this area uses Access::Staff. The username
// is passed as the actor to each exam operation.
const std::string& caller(const http::Request& r) { return r.Value<auth::Staff>()->username; }

void writeExamNotFound(http::ResponseWriter& w) {
  writeError(w, 404, code::kUjianTidakDitemukan, "Ujian tidak ditemukan.");
}

// A query value as a number; unparsable counts as 0.
int64_t queryNumber(const http::Request& r, std::string_view key) {
  // Missing and unparsable both give 0; callers treat 0 as unset. For example, start=0 skips the
  // busy lookup.
  long long v = 0;
  if (!text::ParseInt(r.Query(key), v)) return 0;
  return v;
}

// Answers {"id": n}. Used for creates and for updates, which echo back the path id.
void writeID(http::ResponseWriter& w, int64_t id) {
  JsonWriter j;
  j.beginObject().field("id", id).endObject();
  writeJSON(w, 200, j.str());
}

// The one answer for the failures of exam administration (exams, sessions, groups, make-ups and
// simulations): a conflict: 400 "ujian_tidak_valid" with its message and an extra "conflict"
// member; any other validation error: 400 "ujian_tidak_valid" with its message; a started exam:
// 409 "ujian_sudah_dimulai"; a missing exam: 404 "ujian_tidak_ditemukan"; else 500.
void writeManageExamError(http::ResponseWriter& w, const Error& err) {
  // The conflict check comes first, so an error carrying a conflict record is answered with that
  // record. The body is {"error":{"code","message","conflict"}}, built by hand rather than through
  // writeError.
  if (const exam::Conflict* c = exam::ConflictOf(err)) {
    JsonWriter j;
    j.beginObject().key("error").beginObject();
    j.field("code", code::kUjianTidakValid).field("message", err.text()).key("conflict");
    exam::WriteConflict(j, *c);
    j.endObject().endObject();
    return writeJSON(w, 400, j.str());
  }
  if (Is(err, exam::ErrInvalidExam)) return writeError(w, 400, code::kUjianTidakValid, err.text());
  if (Is(err, exam::ErrExamStarted)) {
    return writeError(w, 409, code::kUjianSudahDimulai,
                      "Ujian sudah dikerjakan siswa: " + exam::ErrorDetail(err, exam::ErrExamStarted) + ".");
  }
  if (Is(err, exam::ErrExamNotFound)) return writeExamNotFound(w);
  serverError(w, err);
}

// Groups answer their own failures first; an invalid name and the rest go the exams' way.
constexpr ErrorAnswer kGroupErrors[] = {
    {&exam::ErrGroupNotFound, 404, code::kGrupTidakDitemukan, "Grup ujian tidak ditemukan."},
    {&exam::ErrGroupNameTaken, 409, code::kGrupSudahAda, "Nama grup itu sudah dipakai. Pilih nama lain."},
    {&exam::ErrGroupNotEmpty, 409, code::kGrupTidakKosong,
     "Grup masih berisi ujian. Pindahkan ujiannya ke grup lain, atau arsipkan saja grupnya."},
};

void writeGroupError(http::ResponseWriter& w, const Error& err) {
  if (const ErrorAnswer* a = findError(err, kGroupErrors)) return writeAnswer(w, *a, &err);
  writeManageExamError(w, err);
}

void writeGroupBodyInvalid(http::ResponseWriter& w) {
  writeError(w, 400, code::kUjianTidakValid, "Data grup rusak.");
}

// {"name": text}; nullopt when unreadable.
std::optional<std::string> readGroupName(http::Request& r) {
  auto body = readJSONLimit(r, LimitSingle);
  std::string name;
  if (!body || !body->is_object() || !json::Fields(body->as_object()).Str("name", name)) return std::nullopt;
  return name;
}

constexpr ErrorAnswer kLockErrors[] = {
    {&exam::ErrAlreadyLocked, 409, code::kSudahDikunci, "Nilai ujian ini sudah dikunci."},
    {&exam::ErrNotGradesLocked, 409, code::kBelumDikunci, "Nilai ujian ini belum dikunci."},
    {&exam::ErrExamNotFound, 404, code::kUjianTidakDitemukan, "Ujian tidak ditemukan."},
};

void writeLockError(http::ResponseWriter& w, const Error& err) {
  // A non-negative count means students are still working. For example, n = 3 gives 409
  // "masih_mengerjakan" with "Masih ada 3 siswa …". Otherwise the lock table applies, and unnamed
  // errors become 500.
  if (const int64_t n = exam::StillWorkingCount(err); n >= 0) {
    return writeError(w, 409, code::kMasihMengerjakan,
                      "Masih ada " + std::to_string(n) +
                          " siswa yang sedang mengerjakan. Tunggu sampai semua selesai atau waktunya habis, lalu kunci.");
  }
  writeMapped(w, err, kLockErrors);
}

void writePlan(http::ResponseWriter& w, const exam::SimulationPlan& plan) {
  JsonWriter j;
  exam::WriteSimulationPlan(j, plan);
  writeJSON(w, 200, j.str());
}

}  // namespace

void handleAdminExams(Context& c, http::Request& r, http::ResponseWriter& w) {
  // An unreadable group filter is refused with 400 before any listing runs.
  auto filter = exam::ParseGroupFilter(r.Query("group"));
  if (!filter) return writeError(w, 400, code::kGrupTidakValid, "Pilihan grup tidak valid.");
  const int64_t t = c.now();
  auto exams = exam::ListExams(c.db, t, *filter);
  if (!exams) return serverError(w, exams.error());
  auto groups = exam::ListGroups(c.db);
  if (!groups) return serverError(w, groups.error());
  auto packages = question::ListPackages(c.db);
  if (!packages) return serverError(w, packages.error());
  // `false` is passed as is to ListClasses. Each class row is written field by field below, not
  // through a writer of the class module.
  auto classes = auth::ListClasses(c.db, false);
  if (!classes) return serverError(w, classes.error());
  auto choices = exam::roomAndProctorOptions(c.db);
  if (!choices) return serverError(w, choices.error());
  JsonWriter j;
  j.beginObject().key("exams");
  exam::WriteExamSummaries(j, *exams);
  j.key("groups");
  exam::WriteGroups(j, *groups);
  j.key("packages");
  question::WritePackageSummaries(j, *packages);
  j.key("classes").beginArray();
  // This loop variable shadows the Context `c`; inside the loop, `c` is the class row.
  for (const auto& c : *classes) {
    j.beginObject().field("class_name", c.className).field("students", c.students);
    j.field("without_password", c.withoutPassword).field("simulation", c.simulation).field("inactive", c.inactive);
    j.endObject();
  }
  j.endArray().key("rooms");
  exam::WritePickOptions(j, choices->rooms);
  j.key("proctors");
  exam::WritePickOptions(j, choices->proctors);
  // server_now uses the same `t` the exam list was built with.
  j.field("server_now", t).endObject();
  writeJSON(w, 200, j.str());
}

void handleSaveExam(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Saving onto a path that names no exam must never create one.
  std::optional<int64_t> id;
  // Only PUT carries an id. On PUT with no positive id, the 404 comes before the body is read, so
  // a bad path never reaches CreateExam.
  if (r.Method() == "PUT") {
    id = positiveParam(r, "id");
    if (!id) return writeExamNotFound(w);
  }
  auto body = readJSONLimit(r, LimitSingle);
  // An unreadable body and an input ParseExamInput rejects both get the same 400.
  auto in = body ? exam::ParseExamInput(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kUjianTidakValid, "Data ujian rusak.");
  if (id) {
    if (auto s = exam::UpdateExam(c.db, caller(r), *id, c.now(), std::move(*in)); !s) {
      return writeManageExamError(w, s.error());
    }
    // An update answers with the path id, since UpdateExam returns no id.
    return writeID(w, *id);
  }
  auto created = exam::CreateExam(c.db, caller(r), c.now(), std::move(*in));
  if (!created) return writeManageExamError(w, created.error());
  writeID(w, *created);
}

void handleDeleteExam(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r, "id");
  if (!id) return writeExamNotFound(w);
  if (auto s = exam::DeleteExam(c.db, caller(r), *id, c.now()); !s) return writeManageExamError(w, s.error());
  writeOK(w);
}

void handleExcludeStudents(Context& c, http::Request& r, http::ResponseWriter& w) {
  // The body is checked before the path id. A bad body on a bad path is answered 400, not 404.
  auto body = readJSONLimit(r, LimitSingle);
  std::vector<std::string> numbers;
  if (!body || !body->is_object() || !json::Fields(body->as_object()).StrList("numbers", numbers)) {
    return writeError(w, 400, code::kUjianTidakValid, "Data siswa rusak.");
  }
  auto id = positiveParam(r, "id");
  if (!id) return writeExamNotFound(w);
  if (auto s = exam::ExcludeStudents(c.db, caller(r), *id, numbers, c.now()); !s) {
    return writeManageExamError(w, s.error());
  }
  writeOK(w);
}

void handleBusyStudents(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Both bounds come from the query; missing values are 0.
  const int64_t start = queryNumber(r, "starts_at"), end = queryNumber(r, "ends_at");
  std::map<std::string, std::vector<std::string>> busy;
  // The lookup runs only when start is positive and before end. For example, starts_at=1000 and
  // ends_at=1000 skip it and answer {"busy":{}}. A missing ?exam= is passed as 0.
  if (start > 0 && start < end) {
    auto found = exam::BusyStudents(c.db, queryNumber(r, "exam"), start, end);
    if (!found) return serverError(w, found.error());
    busy = std::move(*found);
  }
  JsonWriter j;
  j.beginObject().key("busy").beginObject();
  // Each participant number maps to the titles of the exams it is busy with.
  for (const auto& [no, titles] : busy) {
    j.key(no).beginArray();
    for (const auto& t : titles) j.value(t);
    j.endArray();
  }
  j.endObject().endObject();
  writeJSON(w, 200, j.str());
}

void handleExamOrder(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  std::vector<int64_t> ids;
  if (!body || !body->is_object() || !json::Fields(body->as_object()).IntList("ids", ids)) {
    return writeError(w, 400, code::kDataTidakValid, "Data rusak.");
  }
  // Takes the full id list of one day. ErrDayChanged means the day's exams differ from what the
  // client sent, and is answered 409 before the general mapping.
  if (auto s = exam::ReorderDay(c.db, caller(r), ids, c.now()); !s) {
    if (Is(s.error(), exam::ErrDayChanged)) {
      return writeError(w, 409, code::kUrutanBerubah,
                        "Daftar ujian hari itu sudah berubah (mis. ada ujian baru). Muat ulang lalu atur lagi.");
    }
    return writeManageExamError(w, s.error());
  }
  writeOK(w);
}

void handleListGroups(Context& c, http::Request&, http::ResponseWriter& w) {
  auto groups = exam::ListGroups(c.db);
  if (!groups) return serverError(w, groups.error());
  JsonWriter j;
  j.beginObject().key("groups");
  exam::WriteGroups(j, *groups);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleSessions(Context& c, http::Request& r, http::ResponseWriter& w) {
  // A bad path id is passed as 0; the resulting error goes through writeManageExamError.
  auto sessions = exam::ListSessions(c.db, positiveParam(r, "id").value_or(0));
  if (!sessions) return writeManageExamError(w, sessions.error());
  auto choices = exam::roomAndProctorOptions(c.db);
  if (!choices) return serverError(w, choices.error());
  JsonWriter j;
  exam::WriteSessions(j, *sessions, *choices);
  writeJSON(w, 200, j.str());
}

void handleSaveSession(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  // The body is parsed before the session id is checked, so a malformed body on any path is a 400
  // "sesi_tidak_valid".
  auto in = body ? exam::ParseSession(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kSesiTidakValid, "Data sesi rusak.");
  int64_t sessionId = 0;
  if (r.Method() == "PUT") {
    // A change aimed at no session must not become a new one.
    auto sid = positiveParam(r, "sid");
    // This is built as a validation error, so the answer is 400 "ujian_tidak_valid" with this
    // message, not 404.
    if (!sid) return writeManageExamError(w, exam::InvalidExamError("Sesi tidak ditemukan. Muat ulang halaman."));
    sessionId = *sid;
  }
  // sessionId stays 0 on POST; SaveSession receives 0 for a new session.
  auto saved = exam::SaveSession(c.db, caller(r), positiveParam(r, "id").value_or(0), sessionId, *in, c.now());
  if (!saved) return writeManageExamError(w, saved.error());
  writeID(w, *saved);
}

void handleDeleteSession(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Missing path ids are passed as 0 and left for DeleteSession to refuse.
  auto s = exam::DeleteSession(c.db, caller(r), positiveParam(r, "id").value_or(0), positiveParam(r, "sid").value_or(0),
                               c.now());
  if (!s) {
    // A session already used by students is a 409 that names the use, taken from the error's
    // detail.
    if (Is(s.error(), exam::ErrSessionUsed)) {
      return writeError(w, 409, code::kSesiDipakai,
                        "Sesi ini sudah dipakai siswa (" + exam::ErrorDetail(s.error(), exam::ErrSessionUsed) +
                            "), jadi tidak bisa dihapus.");
    }
    return writeManageExamError(w, s.error());
  }
  writeOK(w);
}

void handleCreateGroup(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto name = readGroupName(r);
  if (!name) return writeGroupBodyInvalid(w);
  auto id = exam::CreateGroup(c.db, caller(r), *name, c.now());
  if (!id) return writeGroupError(w, id.error());
  writeID(w, *id);
}

void handleRenameGroup(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto name = readGroupName(r);
  if (!name) return writeGroupBodyInvalid(w);
  auto id = positiveParam(r);
  // A non-positive id is answered as ErrGroupNotFound through the group table: 404
  // "grup_tidak_ditemukan".
  if (!id) return writeGroupError(w, exam::ErrGroupNotFound);
  if (auto s = exam::RenameGroup(c.db, caller(r), *id, *name, c.now()); !s) return writeGroupError(w, s.error());
  writeID(w, *id);
}

void handleArchiveGroup(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  bool archived = false;
  // "archived" must be present as a boolean; a missing value does not default to false.
  if (!body || !body->is_object() || !json::Fields(body->as_object()).Bool("archived", archived)) {
    return writeGroupBodyInvalid(w);
  }
  auto id = positiveParam(r);
  if (!id) return writeGroupError(w, exam::ErrGroupNotFound);
  if (auto s = exam::SetGroupArchived(c.db, caller(r), *id, archived, c.now()); !s) {
    return writeGroupError(w, s.error());
  }
  // Archiving and unarchiving both answer with the group id.
  writeID(w, *id);
}

void handleDeleteGroup(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeGroupError(w, exam::ErrGroupNotFound);
  if (auto s = exam::DeleteGroup(c.db, caller(r), *id, c.now()); !s) return writeGroupError(w, s.error());
  writeID(w, *id);
}

void handleCreateMakeups(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Make-ups take the larger LimitBulk body. The answer lists the ids CreateMakeups returns, in
  // its order.
  auto body = readJSONLimit(r, LimitBulk);
  auto in = body ? exam::ParseMakeupInput(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kUjianTidakValid, "Data ujian susulan rusak.");
  auto ids = exam::CreateMakeups(c.db, caller(r), c.now(), *in);
  if (!ids) return writeManageExamError(w, ids.error());
  JsonWriter j;
  j.beginObject().key("ids").beginArray();
  for (int64_t id : *ids) j.value(id);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void handleAbsentStudents(Context& c, http::Request& r, http::ResponseWriter& w) {
  // A bad path id is passed as 0; the error goes the exams' way.
  auto absent = exam::AbsentStudents(c.db, positiveParam(r).value_or(0));
  if (!absent) return writeManageExamError(w, absent.error());
  JsonWriter j;
  j.beginObject().key("students");
  exam::WriteAbsentStudents(j, *absent);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleSimulationPlan(Context& c, http::Request& r, http::ResponseWriter& w) {
  // The GET row only reads a plan. The POST row below deletes and answers in the same plan shape.
  auto plan = exam::PlanSimulationDelete(c.db, positiveParam(r).value_or(0));
  if (!plan) return writeManageExamError(w, plan.error());
  writePlan(w, *plan);
}

void handleSimulationDelete(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeExamNotFound(w);
  auto plan = exam::DeleteSimulation(c.db, caller(r), *id, c.now());
  if (!plan) return writeManageExamError(w, plan.error());
  writePlan(w, *plan);
}

// Answers {"rejected_late": n} with the count LockExamGrades returns.
void lockGrades(Context& c, http::Request& r, http::ResponseWriter& w, int64_t examId) {
  auto rejected = exam::LockExamGrades(c.db, caller(r), examId, c.now());
  if (!rejected) return writeLockError(w, rejected.error());
  JsonWriter j;
  j.beginObject().field("rejected_late", *rejected).endObject();
  writeJSON(w, 200, j.str());
}

void handleLockGrades(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  // A non-positive id goes through writeLockError, whose table answers ErrExamNotFound with 404.
  if (!id) return writeLockError(w, exam::ErrExamNotFound);
  lockGrades(c, r, w, *id);
}

void handleUnlockGrades(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeLockError(w, exam::ErrExamNotFound);
  // An unlock failure also uses the lock table; unlocking an exam that is not locked is 409
  // "belum_dikunci".
  if (auto s = exam::UnlockGrades(c.db, caller(r), *id, c.now()); !s) return writeLockError(w, s.error());
  writeOK(w);
}

Area Rows() {
  // Each row gives method, path, access, body limit, a flag and handler. POSTs without a body,
  // such as lock, unlock and simulation/delete, take limit 0.
  static const Route rows[] = {
      {"GET", "/api/panel/admin/exams", Access::Staff, 0, false, &handleAdminExams},
      {"POST", "/api/panel/admin/exams", Access::Staff, LimitSingle, false, &handleSaveExam},
      {"PUT", "/api/panel/admin/exams/{id}", Access::Staff, LimitSingle, false, &handleSaveExam},
      {"GET", "/api/panel/admin/exams/busy", Access::Staff, 0, false, &handleBusyStudents},
      {"POST", "/api/panel/admin/exams/{id}/exclude", Access::Staff, LimitSingle, false, &handleExcludeStudents},
      {"DELETE", "/api/panel/admin/exams/{id}", Access::Staff, 0, false, &handleDeleteExam},
      {"POST", "/api/panel/admin/exam-order", Access::Staff, LimitSingle, false, &handleExamOrder},
      {"GET", "/api/panel/admin/exam-groups", Access::Staff, 0, false, &handleListGroups},
      {"GET", "/api/panel/admin/exams/{id}/sessions", Access::Staff, 0, false, &handleSessions},
      {"POST", "/api/panel/admin/exams/{id}/sessions", Access::Staff, LimitSingle, false, &handleSaveSession},
      {"PUT", "/api/panel/admin/exams/{id}/sessions/{sid}", Access::Staff, LimitSingle, false,
       &handleSaveSession},
      {"DELETE", "/api/panel/admin/exams/{id}/sessions/{sid}", Access::Staff, 0, false, &handleDeleteSession},
      {"POST", "/api/panel/admin/exam-groups", Access::Staff, LimitSingle, false, &handleCreateGroup},
      {"PUT", "/api/panel/admin/exam-groups/{id}", Access::Staff, LimitSingle, false, &handleRenameGroup},
      {"POST", "/api/panel/admin/exam-groups/{id}/archive", Access::Staff, LimitSingle, false, &handleArchiveGroup},
      {"DELETE", "/api/panel/admin/exam-groups/{id}", Access::Staff, 0, false, &handleDeleteGroup},
      {"POST", "/api/panel/admin/makeups", Access::Staff, LimitBulk, false, &handleCreateMakeups},
      {"GET", "/api/panel/admin/exams/{id}/absent", Access::Staff, 0, false, &handleAbsentStudents},
      {"GET", "/api/panel/admin/exams/{id}/simulation", Access::Staff, 0, false, &handleSimulationPlan},
      {"POST", "/api/panel/admin/exams/{id}/simulation/delete", Access::Staff, 0, false, &handleSimulationDelete},
      {"POST", "/api/panel/admin/exams/{id}/lock", Access::Staff, 0, false, &handleLockGrades},
      {"POST", "/api/panel/admin/exams/{id}/unlock", Access::Staff, 0, false, &handleUnlockGrades},
  };
  // Unlike the backups area, no not-built rows are given here.
  return {"exams", rows};
}

}  // namespace tavi::server::exams
