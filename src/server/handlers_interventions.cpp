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
#include "server/proctor_errors.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

namespace {

// Every intervention records the calling staff's username as the actor.
const std::string& actorOf(const http::Request& r) { return r.Value<auth::Staff>()->username; }

// {"minutes": n}; nullopt when unreadable. Values beyond any sensible range read as 0, which the
// area refuses as an invalid number of minutes.
std::optional<int> readMinutes(http::Request& r) {
  auto body = readJSONLimit(r, LimitSingle);
  if (!body || !body->is_object()) return std::nullopt;
  int64_t minutes = 0;
  if (!json::Fields(body->as_object()).Int("minutes", minutes)) return std::nullopt;
  // An out-of-range value is turned into 0 rather than nullopt. The caller then answers
  // "incomplete" only for a missing or unreadable field, and leaves bad values to the area's
  // ErrExtraMinutes check. Clamping before the static_cast also keeps a huge int64 from
  // overflowing int: a value such as 2^40 becomes 0, not a wrapped number.
  if (minutes < 0 || minutes > proctor::MaxExtraMinutes) return 0;
  return static_cast<int>(minutes);
}

// 404 used by both extend and force-finish when the student has no attempt to act on.
void writeAttemptNotStarted(http::ResponseWriter& w) {
  writeError(w, 404, "siswa_tidak_ditemukan", "Siswa ini belum mulai ujian.");
}

// Reached through ErrExtraMinutes, including the 0 that readMinutes produces for out-of-range
// values.
void writeMinutesInvalid(http::ResponseWriter& w) {
  writeError(w, 400, "menit_tidak_valid", "Tambahan waktu harus 1–120 menit.");
}

}  // namespace

// Defined outside the anonymous namespace because grading, late-answer and merge handlers also use
// this 409 for locked grades.
void writeGradesLocked(http::ResponseWriter& w) {
  writeError(w, 409, "nilai_dikunci",
             "Nilai ujian ini sudah dikunci (final). Minta admin membuka kunci jika memang harus diubah.");
}

// The message gives the full count but lists at most the first five numbers. For example, seven
// outside students show "7" followed by only the first five numbers in parentheses.
void writeOutOfScope(http::ResponseWriter& w, std::string_view prefix, std::span<const std::string> numbers) {
  std::string shown;
  for (size_t i = 0; i < numbers.size() && i < 5; ++i) {
    if (i > 0) shown += ", ";
    shown += numbers[i];
  }
  writeError(w, 403, "bukan_ruangmu",
             fmt::format("{}: {} siswa tidak berada di ruang tugasmu hari ini ({}).", prefix, numbers.size(), shown));
}

// Resets one student onto a new device and answers with the new session_version.
void Server::handlePanelResetStudent(http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  // studentInScope writes its own error response when it returns false, so the handler only
  // returns.
  if (!studentInScope(r, w, no)) return;
  const int64_t t = now();
  // ResetStudent returns the student's new session version. An unknown participant number maps to
  // 404, and any other failure maps to 500.
  auto version = proctor::ResetStudent(db_, actorOf(r), no, t);
  if (!version) {
    if (Is(version.error(), proctor::ErrStudentNotFound)) {
      return writeError(w, 404, "siswa_tidak_ditemukan", "Siswa dengan nomor peserta itu tidak ada.");
    }
    return serverError(w, version.error());
  }
  // A fresh start on the new device: failed logins from the old one no longer count.
  studentThrottle_.ClearAccount(no, t);
  JsonWriter j;
  j.beginObject().field("participant_no", no).field("session_version", *version).endObject();
  writeJSON(w, 200, j.str());
}

// Bulk reset is all-or-nothing on scope. Either every named student is in the caller's rooms, or
// nothing is reset.
void Server::handlePanelBulkReset(http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitBulk);
  std::vector<std::string> numbers;
  if (!body || !body->is_object() || !json::Fields(body->as_object()).StrList("participant_nos", numbers) ||
      numbers.empty()) {
    return writeError(w, 400, "data_tidak_valid", "Pilih siswa yang di-reset.");
  }
  // The size limit is checked before any database work, so an oversized list costs no scope
  // lookup.
  if (numbers.size() > proctor::MaxBulkStudents) {
    return writeError(w, 400, "terlalu_banyak", fmt::format("Maksimal {} siswa sekali reset.", proctor::MaxBulkStudents));
  }
  // The scope is checked on the numbers exactly as they will be reset.
  for (auto& n : numbers) n = std::string(text::TrimSpace(n));
  // studentsOutOfScope returns the numbers outside the caller's rooms; an empty list means all are
  // allowed.
  auto outside = studentsOutOfScope(r, numbers);
  if (!outside) return serverError(w, outside.error());
  // Refused before ResetStudents runs, so no student in the batch is reset.
  if (!outside->empty()) return writeOutOfScope(w, "Belum ada yang di-reset", *outside);
  const int64_t t = now();
  auto result = proctor::ResetStudents(db_, actorOf(r), numbers, t);
  if (!result) return serverError(w, result.error());
  // Only numbers that were actually reset get their login throttle cleared; unknown numbers are
  // only reported back.
  for (const auto& no : result->reset) studentThrottle_.ClearAccount(no, t);
  JsonWriter j;
  // "done" is the count of students reset, and "unknown" lists the numbers the reset did not find.
  j.beginObject().field("done", static_cast<int64_t>(result->reset.size())).key("unknown").beginArray();
  for (const auto& no : result->unknown) j.value(no);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

// Extends one attempt of one student. Scope is checked before the body is read, so an out-of-room
// request fails with 403 even if its body is bad.
void Server::handlePanelExtend(http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(r, w, no)) return;
  auto minutes = readMinutes(r);
  if (!minutes) return writeError(w, 400, "data_tidak_lengkap", "Isi tambahan waktu dalam menit.");
  // attemptParam selects the attempt. ExtendTimeFor returns the attempt's new end time, which is
  // sent back as ends_at.
  auto endsAt = proctor::ExtendTimeFor(db_, actorOf(r), no, attemptParam(r), *minutes, now());
  if (!endsAt) {
    const Error& err = endsAt.error();
    if (Is(err, proctor::ErrGradesLocked)) return writeGradesLocked(w);
    if (Is(err, proctor::ErrExtraMinutes)) return writeMinutesInvalid(w);
    if (Is(err, proctor::ErrAttemptNotFound)) return writeAttemptNotStarted(w);
    if (Is(err, proctor::ErrAlreadySubmitted)) {
      return writeError(w, 409, "sudah_selesai", "Siswa ini sudah mengumpulkan ujian, waktunya tidak bisa ditambah.");
    }
    return serverError(w, err);
  }
  JsonWriter j;
  j.beginObject().field("ends_at", *endsAt).endObject();
  writeJSON(w, 200, j.str());
}

// Serves both a single room and "all rooms". In both cases the rooms are filtered by the caller's
// scope at time t before any extension.
void Server::handlePanelRoomExtend(http::Request& r, http::ResponseWriter& w) {
  // Only POST goes on; any other method gets 405 from the handler itself.
  if (r.Method() != "POST") return writeError(w, 405, "metode_salah", "Gunakan POST.");
  const int64_t t = now();
  auto scope = callerRooms(r, t);
  if (!scope) return serverError(w, scope.error());
  std::vector<int64_t> ids;
  // An empty id means the all-rooms path, which extends every room that the caller's scope allows.
  if (r.PathParam("id").empty()) {  // rooms/all/extend
    auto rooms = exam::ListRooms(db_);
    if (!rooms) return serverError(w, rooms.error());
    for (const auto& room : *rooms) {
      if (scope->allows(room.id)) ids.push_back(room.id);
    }
    // A caller with no room today gets 403 here instead of a successful extension of zero rooms.
    if (ids.empty()) {
      return writeError(w, 403, "tidak_ada_ruang",
                        "Belum ada ruang tugasmu hari ini. Minta admin menugaskanmu di jadwal sesi.");
    }
  } else {
    // An id that is not a positive number names no room and gets 404.
    auto id = positiveParam(r);
    if (!id) return writeError(w, 404, "ruang_tidak_ditemukan", "Ruang tidak ditemukan.");
    if (!scope->allows(*id)) return writeError(w, 403, "bukan_ruangmu", "Ruang ini bukan ruang tugasmu hari ini.");
    ids.push_back(*id);
  }
  // The body is read only after scope has been settled for every room in ids.
  writeBulkExtend(r, w, ids);
}

// Answers with "extended", the result of BulkExtendRooms. Only the minutes error is mapped, and
// any other error becomes 500.
void Server::writeBulkExtend(http::Request& r, http::ResponseWriter& w, std::span<const int64_t> roomIds) {
  auto minutes = readMinutes(r);
  if (!minutes) return writeError(w, 400, "data_tidak_lengkap", "Isi tambahan waktu dalam menit.");
  auto extended = proctor::BulkExtendRooms(db_, actorOf(r), roomIds, *minutes, now());
  if (!extended) {
    if (Is(extended.error(), proctor::ErrExtraMinutes)) return writeMinutesInvalid(w);
    return serverError(w, extended.error());
  }
  JsonWriter j;
  j.beginObject().field("extended", *extended).endObject();
  writeJSON(w, 200, j.str());
}

// Force-finishes one attempt and answers with "answered" as returned by ForceFinishFor.
void Server::handlePanelForceFinish(http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(r, w, no)) return;
  auto answered = proctor::ForceFinishFor(db_, actorOf(r), no, attemptParam(r), now());
  if (!answered) {
    const Error& err = answered.error();
    if (Is(err, proctor::ErrGradesLocked)) return writeGradesLocked(w);
    if (Is(err, proctor::ErrAttemptNotFound)) return writeAttemptNotStarted(w);
    if (Is(err, proctor::ErrAlreadySubmitted)) {
      return writeError(w, 409, "sudah_selesai", "Pengerjaan siswa ini sudah selesai.");
    }
    return serverError(w, err);
  }
  JsonWriter j;
  j.beginObject().field("answered", *answered).endObject();
  writeJSON(w, 200, j.str());
}

void Server::handlePanelBulkFinish(http::Request& r, http::ResponseWriter& w) {
  auto writeInvalid = [&] { writeError(w, 400, "data_tidak_valid", "Pilih siswa yang dikumpulkan."); };
  auto body = readJSONLimit(r, LimitBulk);
  if (!body || !body->is_object()) return writeInvalid();
  const auto* list = json::Fields(body->as_object()).Get("items");
  // A missing, non-array or empty "items" list is refused before any item is read.
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return writeInvalid();
  std::vector<proctor::FinishItem> items;
  for (const auto& v : list->as_array()) {
    // One malformed item refuses the whole request; no partial list is processed.
    if (!v.is_object()) return writeInvalid();
    proctor::FinishItem item;
    json::Fields f(v.as_object());
    if (!f.Str("participant_no", item.participantNo) || !f.Int("attempt_id", item.attemptId)) return writeInvalid();
    item.participantNo = std::string(text::TrimSpace(item.participantNo));
    items.push_back(std::move(item));
  }
  // Unlike bulk reset, the count is checked only after every item has been parsed.
  if (items.size() > proctor::MaxBulkStudents) {
    return writeError(w, 400, "terlalu_banyak",
                      fmt::format("Maksimal {} siswa sekali kumpulkan.", proctor::MaxBulkStudents));
  }
  std::vector<std::string> numbers;
  for (const auto& item : items) {
    // Builds the distinct non-empty numbers for the scope check. For example, items A/1, A/2 and
    // B/3 give ["A","B"]. The linear find is bounded by MaxBulkStudents.
    if (!item.participantNo.empty() && std::find(numbers.begin(), numbers.end(), item.participantNo) == numbers.end()) {
      numbers.push_back(item.participantNo);
    }
  }
  auto outside = studentsOutOfScope(r, numbers);
  if (!outside) return serverError(w, outside.error());
  // Refused before ForceFinishMany runs, so no attempt is finished.
  if (!outside->empty()) return writeOutOfScope(w, "Belum ada yang dikumpulkan", *outside);
  auto result = proctor::ForceFinishMany(db_, actorOf(r), items, now());
  if (!result) return serverError(w, result.error());
  JsonWriter j;
  // WriteBulkFinish writes the whole response body from the result.
  proctor::WriteBulkFinish(j, *result);
  writeJSON(w, 200, j.str());
}

std::span<const Route> Server::interventionRoutes() {
  static const Route rows[] = {
      {"POST", "/api/panel/proktor/students/{no}/reset", Access::Staff, LimitSingle, false,
       &Server::handlePanelResetStudent},
      {"POST", "/api/panel/proktor/bulk-reset", Access::Staff, LimitBulk, false, &Server::handlePanelBulkReset},
      {"POST", "/api/panel/proktor/students/{no}/extend", Access::Staff, LimitSingle, false,
       &Server::handlePanelExtend},
      {"POST", "/api/panel/proktor/students/{no}/finish", Access::Staff, LimitSingle, false,
       &Server::handlePanelForceFinish},
      {"POST", "/api/panel/proktor/bulk-finish", Access::Staff, LimitBulk, false, &Server::handlePanelBulkFinish},
  };
  return rows;
}

}  // namespace tavi::server
