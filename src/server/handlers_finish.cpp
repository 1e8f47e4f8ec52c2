// The end of the student's path and what keeps it honest: finishing with a receipt, leave-page
// reports and the screen lock, the heartbeat that tells the browser its attempt's state, and on
// the panel the receipt lookup, the late tolerance and the proctor's unlock.
#include <optional>

#include "auth/session.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/finish.h"
#include "exam/violations.h"
#include "server/respond.h"
#include "server/server.h"
#include "system/settings.h"

namespace tavi::server {

namespace {

// The Student value is dereferenced unchecked, so this may be called only where the request
// carries one.
const auth::Student& student(const http::Request& r) { return *r.Value<auth::Student>(); }

// A student asking about an attempt that is not theirs learns no more than for one that does not
// exist.
void writeAttemptNotFound(http::ResponseWriter& w) {
  writeError(w, 404, "ujian_tidak_ditemukan", "Data ujianmu tidak ditemukan. Muat ulang halaman.");
}

// One integer member of a single-item body. nullopt when the body is not a JSON object or the
// member has another type; a missing or null member reads as 0.
std::optional<int64_t> bodyInt(http::Request& r, std::string_view key) {
  auto body = readJSONLimit(r, LimitSingle);
  if (!body || !body->is_object()) return std::nullopt;
  int64_t v = 0;
  if (!json::Fields(body->as_object()).Int(key, v)) return std::nullopt;
  return v;
}

void writeLockState(http::ResponseWriter& w, const exam::LockState& s) {
  JsonWriter j;
  s.WriteJSON(j);
  writeJSON(w, 200, j.str());
}

}  // namespace

// A body of {} passes the check with last_client_seq read as 0. Finish then refuses with
// belum_sinkron (409) if answers are still missing on the server.
void Server::handleFinish(http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  auto last = bodyInt(r, "last_client_seq");
  if (!last) return writeError(w, 400, "data_tidak_lengkap", "Data tidak lengkap. Muat ulang halaman.");
  auto receipt = exam::Finish(db_, student(r).id, *id, *last, now());
  if (!receipt) {
    if (Is(receipt.error(), exam::ErrAttemptNotFound)) return writeAttemptNotFound(w);
    if (Is(receipt.error(), exam::ErrNotSynced)) {
      return writeError(w, 409, "belum_sinkron", "Masih ada jawaban yang belum sampai ke server. Tunggu sebentar.");
    }
    // Any other failure of Finish is a server error.
    return serverError(w, receipt.error());
  }
  JsonWriter j;
  j.beginObject().key("receipt");
  receipt->WriteJSON(j);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void Server::handleViolation(http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  auto duration = bodyInt(r, "duration_ms");
  if (!duration) return writeError(w, 400, "data_tidak_lengkap", "Data tidak lengkap.");
  // The reply has the same shape as GET lock, so the browser handles a report and a lock poll
  // alike.
  auto state = exam::ReportViolation(db_, student(r).id, *id, *duration, now());
  if (!state) {
    if (Is(state.error(), exam::ErrAttemptNotFound)) return writeAttemptNotFound(w);
    return serverError(w, state.error());
  }
  writeLockState(w, *state);
}

void Server::handleLockState(http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  auto state = exam::GetLockState(db_, student(r).id, *id);
  if (!state) {
    if (Is(state.error(), exam::ErrAttemptNotFound)) return writeAttemptNotFound(w);
    return serverError(w, state.error());
  }
  writeLockState(w, *state);
}

void Server::handleHeartbeat(http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  int64_t pending = 0, attemptId = 0;
  // Both members must be integers; a missing one reads as 0. attempt_id 0 means the browser has no
  // attempt open.
  if (!body || !body->is_object() || !json::Fields(body->as_object()).Int("pending", pending) ||
      !json::Fields(body->as_object()).Int("attempt_id", attemptId)) {
    return writeError(w, 400, "data_tidak_lengkap", "Data tidak lengkap.");
  }
  const int64_t t = now();
  const auth::Student& me = student(r);
  // Presence is recorded before any database read, so the beat is counted even when the lookups
  // below fail.
  presence_.Heartbeat(me.id, pending, t);
  // The heartbeat is the browser's lifeline: a setting that cannot be read is the default mode,
  // and an attempt state that cannot be read is simply left out until the next beat.
  auto mode = system::GetSetting(db_, "mode");
  std::optional<exam::AttemptState> state;
  if (attemptId != 0) {
    // Any error from GetAttemptState, not-found included, only drops "attempt" from the reply.
    if (auto s = exam::GetAttemptState(db_, me.id, attemptId)) state = std::move(*s);
  }
  JsonWriter j;
  // An unreadable setting and an empty one both give "lan". For example, a stored "" is sent as
  // "lan".
  j.beginObject().field("server_now", t).field("mode", mode && !mode->empty() ? *mode : std::string("lan"));
  if (state) {
    j.key("attempt");
    state->WriteJSON(j);
  }
  j.endObject();
  writeJSON(w, 200, j.str());
}

void Server::handleReceipt(http::Request& r, http::ResponseWriter& w) {
  // The code is taken from the path as it stands and is not trimmed here.
  auto info = exam::FindReceipt(db_, r.PathParam("code"));
  if (!info) {
    if (Is(info.error(), exam::ErrReceiptNotFound)) {
      return writeError(w, 404, "resi_tidak_ditemukan", "Kode resi tidak ditemukan. Periksa lagi penulisannya.");
    }
    return serverError(w, info.error());
  }
  JsonWriter j;
  j.beginObject().key("receipt");
  info->WriteJSON(j);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void Server::handleLateTolerance(http::Request&, http::ResponseWriter& w) {
  auto info = exam::GetLateToleranceInfo(db_);
  if (!info) return serverError(w, info.error());
  JsonWriter j;
  info->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

// A body without "seconds" reads as 0 and is passed on as a tolerance of 0 seconds.
void Server::handleSetLateTolerance(http::Request& r, http::ResponseWriter& w) {
  auto seconds = bodyInt(r, "seconds");
  if (!seconds) return writeError(w, 400, "data_tidak_lengkap", "Isi toleransi dalam detik.");
  auto set = exam::SetLateTolerance(db_, r.Value<auth::Staff>()->username, *seconds, now());
  if (!set) {
    // The refusal text comes from the error itself, so it names what was invalid.
    if (Is(set.error(), exam::ErrInvalidExam)) return writeError(w, 400, "isian_tidak_valid", set.error().text());
    // The tolerance cannot change while any attempt is running, and the admin must retry after all
    // have finished.
    if (Is(set.error(), exam::ErrAttemptsRunning)) {
      return writeError(w, 409, "ujian_berjalan",
                        "Ada siswa yang sedang mengerjakan ujian. Toleransi tidak boleh diubah di tengah ujian; coba "
                        "lagi setelah semua selesai.");
    }
    return serverError(w, set.error());
  }
  // The reply is a fresh read, matching GET. If that read fails, the client sees a server error
  // even though the new value is already stored.
  handleLateTolerance(r, w);
}

void Server::handlePanelUnlock(http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  // studentInScope is given the writer. When it returns false this handler writes nothing, so the
  // refusal reply comes from it.
  if (!studentInScope(r, w, no)) return;
  // The staff username is recorded as the one who unlocked the screen.
  auto s = exam::UnlockStudentFor(db_, r.Value<auth::Staff>()->username, no, attemptParam(r), now());
  if (!s) {
    if (Is(s.error(), exam::ErrAttemptNotFound)) {
      // The attempt is looked up by participant number, so not-found here means the student has
      // not started, not a bad id.
      return writeError(w, 404, "siswa_tidak_ditemukan", "Siswa ini belum mulai ujian.");
    }
    if (Is(s.error(), exam::ErrNotLocked)) {
      return writeError(w, 409, "tidak_terkunci", "Layar siswa ini tidak sedang terkunci.");
    }
    return serverError(w, s.error());
  }
  writeOK(w);
}

std::span<const Route> Server::finishRoutes() {
  static const Route rows[] = {
      {"POST", "/api/student/attempt/{id}/finish", Access::Student, LimitSingle, false, &Server::handleFinish},
      {"POST", "/api/student/attempt/{id}/violation", Access::Student, LimitSingle, false, &Server::handleViolation},
      {"GET", "/api/student/attempt/{id}/lock", Access::Student, 0, false, &Server::handleLockState},
      {"POST", "/api/student/heartbeat", Access::Student, LimitSingle, false, &Server::handleHeartbeat},
      {"GET", "/api/panel/proktor/receipts/{code}", Access::Staff, 0, false, &Server::handleReceipt},
      {"GET", "/api/panel/admin/late-tolerance", Access::Staff, 0, false, &Server::handleLateTolerance},
      {"PUT", "/api/panel/admin/late-tolerance", Access::Staff, LimitSingle, false, &Server::handleSetLateTolerance},
      {"POST", "/api/panel/proktor/students/{no}/unlock", Access::Staff, LimitSingle, false,
       &Server::handlePanelUnlock},
  };
  return rows;
}

}  // namespace tavi::server
