// A proctor's interventions on students during an exam: moving a student onto a new device, more
// time for one student, a room or every room of the day, and finishing attempts by force. Single
// students pass the scope check of their path value first; bulk requests are refused whole when
// any student named is outside the caller's rooms, before anything changes.
#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "auth/session.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/rooms.h"
#include "proctor/interventions.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/interventions/handlers.h"
#include "server/route.h"
#include "server/scope.h"

namespace tavi::server::interventions {

namespace {

const std::string& actorOf(const http::Request& r) { return r.Value<auth::Staff>()->username; }

// {"minutes": n}; nullopt when unreadable. Values beyond any sensible range read as 0, which the
// area refuses as an invalid number of minutes.
std::optional<int> readMinutes(http::Request& r) {
  // The body of a single-student request is read under the LimitSingle size cap.
  auto body = readJSONLimit(r, LimitSingle);
  if (!body || !body->is_object()) return std::nullopt;
  int64_t minutes = 0;
  // A missing or non-integer "minutes" makes the whole body unreadable, which callers answer with
  // 400 kDataTidakLengkap rather than kMenitTidakValid.
  if (!json::Fields(body->as_object()).Int("minutes", minutes)) return std::nullopt;
  // The range is checked on the 64-bit value before narrowing, so a huge number such as 5000000000
  // becomes 0 instead of turning into some other int by truncation.
  if (minutes < 0 || minutes > proctor::MaxExtraMinutes) return 0;
  // Here minutes lies in 0..MaxExtraMinutes, so the cast keeps its value.
  return static_cast<int>(minutes);
}

// The errors of the interventions on one student; the attempt is looked up by participant number,
// so a missing attempt means the student has not started.
constexpr ErrorAnswer kStudentNotFound{&proctor::ErrStudentNotFound, 404, code::kSiswaTidakDitemukan,
                                       "Siswa dengan nomor peserta itu tidak ada."};
// Shares the code kSiswaTidakDitemukan with kStudentNotFound; only the message tells an unknown
// student from one who has no attempt yet.
constexpr ErrorAnswer kNotStarted{&proctor::ErrAttemptNotFound, 404, code::kSiswaTidakDitemukan,
                                  "Siswa ini belum mulai ujian."};
constexpr ErrorAnswer kMinutesInvalid{&proctor::ErrExtraMinutes, 400, code::kMenitTidakValid,
                                      "Tambahan waktu harus 1–120 menit."};

// Resetting maps only the unknown-student error; any other error goes to writeMapped without an
// entry of its own here.
constexpr ErrorAnswer kResetErrors[] = {kStudentNotFound};
// Extending one student can fail on final grades, a refused minute count, no attempt, or an
// attempt already handed in, which answers 409.
constexpr ErrorAnswer kExtendErrors[] = {
    on(proctor::ErrGradesLocked, GradesLocked),
    kMinutesInvalid,
    kNotStarted,
    {&proctor::ErrAlreadySubmitted, 409, code::kSudahSelesai,
     "Siswa ini sudah mengumpulkan ujian, waktunya tidak bisa ditambah."},
};
// A bulk extend maps only the minute-count error; a bulk extend has no student of its own to be
// missing.
constexpr ErrorAnswer kBulkExtendErrors[] = {kMinutesInvalid};
// The same as kExtendErrors without the minutes entry, with its own message for an attempt already
// finished.
constexpr ErrorAnswer kFinishErrors[] = {
    on(proctor::ErrGradesLocked, GradesLocked),
    kNotStarted,
    {&proctor::ErrAlreadySubmitted, 409, code::kSudahSelesai, "Pengerjaan siswa ini sudah selesai."},
};

// Reads {"minutes"} and gives that much more time to the attempts `extend` reaches: {"extended": n}.
template <class Extend>
void writeBulkExtend(http::Request& r, http::ResponseWriter& w, Extend extend) {
  // The minutes are read before `extend` runs, so a bad body changes no attempt.
  auto minutes = readMinutes(r);
  if (!minutes) return writeError(w, 400, code::kDataTidakLengkap, "Isi tambahan waktu dalam menit.");
  // `extend` yields the number of attempts it lengthened, which is sent back as "extended".
  Result<int64_t> extended = extend(*minutes);
  if (!extended) return writeMapped(w, extended.error(), kBulkExtendErrors);
  JsonWriter j;
  j.beginObject().field("extended", *extended).endObject();
  writeJSON(w, 200, j.str());
}

// The span and the request are captured by reference; the lambda runs at once inside this call, so
// both only need to live until it returns.
void writeBulkExtend(Context& c, http::Request& r, http::ResponseWriter& w, std::span<const int64_t> roomIds) {
  writeBulkExtend(r, w, [&](int minutes) { return proctor::BulkExtendRooms(c.db, actorOf(r), roomIds, minutes, c.now()); });
}

}  // namespace

// The same flow as a room extend, with BulkExtendExam and one exam id in place of the room ids.
void extendExam(Context& c, http::Request& r, http::ResponseWriter& w, int64_t examId) {
  writeBulkExtend(r, w, [&](int minutes) { return proctor::BulkExtendExam(c.db, actorOf(r), examId, minutes, c.now()); });
}

void handlePanelResetStudent(Context& c, http::Request& r, http::ResponseWriter& w) {
  // studentInScope receives `w` and writes its own refusal, so a false result needs only a bare
  // return.
  const std::string no = r.PathParam("no");
  if (!studentInScope(c, r, w, no)) return;
  // One timestamp serves both the reset and the clearing of the login throttle, so both record the
  // same moment.
  const int64_t t = c.now();
  // On success the result is the student's new session version, which is returned to the panel.
  auto version = proctor::ResetStudent(c.db, actorOf(r), no, t);
  if (!version) return writeMapped(w, version.error(), kResetErrors);
  // A fresh start on the new device: failed logins from the old one no longer count.
  c.studentThrottle.ClearAccount(no, t);
  JsonWriter j;
  j.beginObject().field("participant_no", no).field("session_version", *version).endObject();
  writeJSON(w, 200, j.str());
}

void handlePanelBulkReset(Context& c, http::Request& r, http::ResponseWriter& w) {
  // A bulk body gets the larger LimitBulk cap; a missing, non-list or empty "participant_nos" all
  // give the same 400.
  auto body = readJSONLimit(r, LimitBulk);
  std::vector<std::string> numbers;
  if (!body || !body->is_object() || !json::Fields(body->as_object()).StrList("participant_nos", numbers) ||
      numbers.empty()) {
    return writeError(w, 400, code::kDataTidakValid, "Pilih siswa yang di-reset.");
  }
  // The cap is checked before trimming and before any scope lookup, so an oversized list costs no
  // database work.
  if (numbers.size() > proctor::MaxBulkStudents) {
    return writeError(w, 400, code::kTerlaluBanyak, fmt::format("Maksimal {} siswa sekali reset.", proctor::MaxBulkStudents));
  }
  // The scope is checked on the numbers exactly as they will be reset.
  for (auto& n : numbers) n = std::string(text::TrimSpace(n));
  // A failed scope lookup is a 500; a non-empty result lists the numbers outside the caller's
  // rooms.
  auto outside = studentsOutOfScope(c, r, numbers);
  if (!outside) return serverError(w, outside.error());
  // One foreign number refuses the whole batch, before any student is reset.
  if (!outside->empty()) return writeOutOfScope(w, "Belum ada yang di-reset", *outside);
  const int64_t t = c.now();
  // Numbers that name no student are returned in `unknown` and do not fail the request.
  auto result = proctor::ResetStudents(c.db, actorOf(r), numbers, t);
  if (!result) return serverError(w, result.error());
  // Throttle entries are cleared only for the numbers that were actually reset.
  for (const auto& no : result->reset) c.studentThrottle.ClearAccount(no, t);
  JsonWriter j;
  // For example, ["A1","A2","ZZ"] where ZZ is unknown answers {"done":2,"unknown":["ZZ"]}.
  j.beginObject().field("done", static_cast<int64_t>(result->reset.size())).key("unknown").beginArray();
  for (const auto& no : result->unknown) j.value(no);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void handlePanelExtend(Context& c, http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(c, r, w, no)) return;
  // The minutes are read after the scope check, so a student outside the caller's rooms gets the
  // scope refusal even when the body is bad.
  auto minutes = readMinutes(r);
  if (!minutes) return writeError(w, 400, code::kDataTidakLengkap, "Isi tambahan waktu dalam menit.");
  auto endsAt = proctor::ExtendTimeFor(c.db, actorOf(r), no, attemptParam(r), *minutes, c.now());
  if (!endsAt) return writeMapped(w, endsAt.error(), kExtendErrors);
  JsonWriter j;
  j.beginObject().field("ends_at", *endsAt).endObject();
  writeJSON(w, 200, j.str());
}

void handlePanelRoomExtend(Context& c, http::Request& r, http::ResponseWriter& w) {
  // This handler is reached through the room {action} routes rather than this area's table, so it
  // checks the method itself.
  if (r.Method() != "POST") return writeError(w, 405, code::kMetodeSalah, "Gunakan POST.");
  const int64_t t = c.now();
  // The caller's rooms are read at the same `t` the rest of the request uses.
  auto scope = callerRooms(c, r, t);
  if (!scope) return serverError(w, scope.error());
  std::vector<int64_t> ids;
  // With no "id" every room is listed and only those in the caller's scope today are kept.
  if (r.PathParam("id").empty()) {  // rooms/all/extend
    auto rooms = exam::ListRooms(c.db);
    if (!rooms) return serverError(w, rooms.error());
    for (const auto& room : *rooms) {
      if (scope->allows(room.id)) ids.push_back(room.id);
    }
    // A caller with no room today gets a 403 rather than a success that extends nothing.
    if (ids.empty()) {
      return writeError(w, 403, code::kTidakAdaRuang,
                        "Belum ada ruang tugasmu hari ini. Minta admin menugaskanmu di jadwal sesi.");
    }
  } else {
    // An id that is not a positive number answers 404 before the scope is consulted.
    auto id = positiveParam(r);
    if (!id) return writeError(w, 404, code::kRuangTidakDitemukan, "Ruang tidak ditemukan.");
    if (!scope->allows(*id)) return writeError(w, 403, code::kBukanRuangmu, "Ruang ini bukan ruang tugasmu hari ini.");
    ids.push_back(*id);
  }
  // At this point ids holds at least one room, each allowed by the caller's scope.
  writeBulkExtend(c, r, w, ids);
}

void handlePanelForceFinish(Context& c, http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(c, r, w, no)) return;
  auto answered = proctor::ForceFinishFor(c.db, actorOf(r), no, attemptParam(r), c.now());
  if (!answered) return writeMapped(w, answered.error(), kFinishErrors);
  JsonWriter j;
  j.beginObject().field("answered", *answered).endObject();
  writeJSON(w, 200, j.str());
}

void handlePanelBulkFinish(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Every malformed shape of the body gets this one 400.
  auto writeInvalid = [&] { writeError(w, 400, code::kDataTidakValid, "Pilih siswa yang dikumpulkan."); };
  auto body = readJSONLimit(r, LimitBulk);
  if (!body || !body->is_object()) return writeInvalid();
  const auto* list = json::Fields(body->as_object()).Get("items");
  // "items" must be a non-empty array.
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return writeInvalid();
  std::vector<proctor::FinishItem> items;
  for (const auto& v : list->as_array()) {
    // A single entry that is not an object refuses the whole body.
    if (!v.is_object()) return writeInvalid();
    proctor::FinishItem item;
    json::Fields f(v.as_object());
    // Both fields must read; attempt_id must be an integer.
    if (!f.Str("participant_no", item.participantNo) || !f.Int("attempt_id", item.attemptId)) return writeInvalid();
    // The trimmed number is the one both the scope check and ForceFinishMany see.
    item.participantNo = std::string(text::TrimSpace(item.participantNo));
    items.push_back(std::move(item));
  }
  // The cap is checked only after every item has parsed; the LimitBulk body cap bounds that work.
  if (items.size() > proctor::MaxBulkStudents) {
    return writeError(w, 400, code::kTerlaluBanyak,
                      fmt::format("Maksimal {} siswa sekali kumpulkan.", proctor::MaxBulkStudents));
  }
  // Each distinct non-empty number is looked up once: items (A,1), (A,2), (B,3) give ["A","B"].
  // The linear find is bounded by MaxBulkStudents.
  std::vector<std::string> numbers;
  for (const auto& item : items) {
    if (!item.participantNo.empty() && std::find(numbers.begin(), numbers.end(), item.participantNo) == numbers.end()) {
      numbers.push_back(item.participantNo);
    }
  }
  auto outside = studentsOutOfScope(c, r, numbers);
  if (!outside) return serverError(w, outside.error());
  if (!outside->empty()) return writeOutOfScope(w, "Belum ada yang dikumpulkan", *outside);
  // All items go through, including repeats of the same student with different attempts.
  auto result = proctor::ForceFinishMany(c.db, actorOf(r), items, c.now());
  if (!result) return serverError(w, result.error());
  JsonWriter j;
  proctor::WriteBulkFinish(j, *result);
  writeJSON(w, 200, j.str());
}

Area Rows() {
  // Each row gives method, path, access, body cap, a flag, and the handler; handlePanelRoomExtend
  // and extendExam are not listed here.
  static const Route rows[] = {
      {"POST", "/api/panel/proktor/students/{no}/reset", Access::Staff, LimitSingle, false,
       &handlePanelResetStudent},
      {"POST", "/api/panel/proktor/bulk-reset", Access::Staff, LimitBulk, false, &handlePanelBulkReset},
      {"POST", "/api/panel/proktor/students/{no}/extend", Access::Staff, LimitSingle, false,
       &handlePanelExtend},
      {"POST", "/api/panel/proktor/students/{no}/finish", Access::Staff, LimitSingle, false,
       &handlePanelForceFinish},
      {"POST", "/api/panel/proktor/bulk-finish", Access::Staff, LimitBulk, false, &handlePanelBulkFinish},
  };
  return {"interventions", rows, {}};
}

}  // namespace tavi::server::interventions
