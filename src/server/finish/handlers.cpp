// The end of the student's path and what keeps it honest: finishing with a receipt, leave-page
// reports and the screen lock, the heartbeat that tells the browser its attempt's state, and on
// the panel the receipt lookup, the late tolerance and the proctor's unlock.
#include <optional>

#include "auth/session.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/finish.h"
#include "exam/violations.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/finish/handlers.h"
#include "server/route.h"
#include "server/scope.h"
#include "system/settings.h"

namespace tavi::server::finish {

namespace {

const auth::Student& student(const http::Request& r) { return *r.Value<auth::Student>(); }

// The errors of the student's attempt, the receipt lookup and the late tolerance.
constexpr ErrorAnswer kErrors[] = {
    on(exam::ErrAttemptNotFound, AttemptNotFound),
    {&exam::ErrNotSynced, 409, code::kBelumSinkron, "Masih ada jawaban yang belum sampai ke server. Tunggu sebentar."},
    {&exam::ErrReceiptNotFound, 404, code::kResiTidakDitemukan, "Kode resi tidak ditemukan. Periksa lagi penulisannya."},
    {&exam::ErrInvalidExam, 400, code::kIsianTidakValid, ""},
    {&exam::ErrAttemptsRunning, 409, code::kUjianBerjalan,
     "Ada siswa yang sedang mengerjakan ujian. Toleransi tidak boleh diubah di tengah ujian; coba lagi setelah "
     "semua selesai."},
};

// The errors of the proctor's unlock: the student's attempt is looked up by participant number.
constexpr ErrorAnswer kUnlockErrors[] = {
    {&exam::ErrAttemptNotFound, 404, code::kSiswaTidakDitemukan, "Siswa ini belum mulai ujian."},
    {&exam::ErrNotLocked, 409, code::kTidakTerkunci, "Layar siswa ini tidak sedang terkunci."},
};

void writeAttemptNotFound(http::ResponseWriter& w) { writeAnswer(w, AttemptNotFound); }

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

void handleFinish(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  auto last = bodyInt(r, "last_client_seq");
  if (!last) return writeError(w, 400, code::kDataTidakLengkap, "Data tidak lengkap. Muat ulang halaman.");
  auto receipt = exam::Finish(c.db, student(r).id, *id, *last, c.now());
  if (!receipt) return writeMapped(w, receipt.error(), kErrors);
  JsonWriter j;
  j.beginObject().key("receipt");
  receipt->WriteJSON(j);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleViolation(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  auto duration = bodyInt(r, "duration_ms");
  if (!duration) return writeError(w, 400, code::kDataTidakLengkap, "Data tidak lengkap.");
  auto state = exam::ReportViolation(c.db, student(r).id, *id, *duration, c.now());
  if (!state) return writeMapped(w, state.error(), kErrors);
  writeLockState(w, *state);
}

void handleLockState(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  auto state = exam::GetLockState(c.db, student(r).id, *id);
  if (!state) return writeMapped(w, state.error(), kErrors);
  writeLockState(w, *state);
}

void handleHeartbeat(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  int64_t pending = 0, attemptId = 0;
  if (!body || !body->is_object() || !json::Fields(body->as_object()).Int("pending", pending) ||
      !json::Fields(body->as_object()).Int("attempt_id", attemptId)) {
    return writeError(w, 400, code::kDataTidakLengkap, "Data tidak lengkap.");
  }
  const int64_t t = c.now();
  const auth::Student& me = student(r);
  c.presence.Heartbeat(me.id, pending, t);
  // The heartbeat is the browser's lifeline: a setting that cannot be read is the default mode,
  // and an attempt state that cannot be read is simply left out until the next beat.
  auto mode = system::GetSetting(c.db, "mode");
  std::optional<exam::AttemptState> state;
  if (attemptId != 0) {
    if (auto s = exam::GetAttemptState(c.db, me.id, attemptId)) state = std::move(*s);
  }
  JsonWriter j;
  j.beginObject().field("server_now", t).field("mode", mode && !mode->empty() ? *mode : std::string("lan"));
  if (state) {
    j.key("attempt");
    state->WriteJSON(j);
  }
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleReceipt(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto info = exam::FindReceipt(c.db, r.PathParam("code"));
  if (!info) return writeMapped(w, info.error(), kErrors);
  JsonWriter j;
  j.beginObject().key("receipt");
  info->WriteJSON(j);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleLateTolerance(Context& c, http::Request&, http::ResponseWriter& w) {
  auto info = exam::GetLateToleranceInfo(c.db);
  if (!info) return serverError(w, info.error());
  JsonWriter j;
  info->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

void handleSetLateTolerance(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto seconds = bodyInt(r, "seconds");
  if (!seconds) return writeError(w, 400, code::kDataTidakLengkap, "Isi toleransi dalam detik.");
  auto set = exam::SetLateTolerance(c.db, r.Value<auth::Staff>()->username, *seconds, c.now());
  if (!set) return writeMapped(w, set.error(), kErrors);
  handleLateTolerance(c, r, w);
}

void handlePanelUnlock(Context& c, http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(c, r, w, no)) return;
  auto s = exam::UnlockStudentFor(c.db, r.Value<auth::Staff>()->username, no, attemptParam(r), c.now());
  if (!s) return writeMapped(w, s.error(), kUnlockErrors);
  writeOK(w);
}

Area Rows() {
  static const Route rows[] = {
      {"POST", "/api/student/attempt/{id}/finish", Access::Student, LimitSingle, false, &handleFinish},
      {"POST", "/api/student/attempt/{id}/violation", Access::Student, LimitSingle, false, &handleViolation},
      {"GET", "/api/student/attempt/{id}/lock", Access::Student, 0, false, &handleLockState},
      {"POST", "/api/student/heartbeat", Access::Student, LimitSingle, false, &handleHeartbeat},
      {"GET", "/api/panel/proktor/receipts/{code}", Access::Staff, 0, false, &handleReceipt},
      {"GET", "/api/panel/admin/late-tolerance", Access::Staff, 0, false, &handleLateTolerance},
      {"PUT", "/api/panel/admin/late-tolerance", Access::Staff, LimitSingle, false, &handleSetLateTolerance},
      {"POST", "/api/panel/proktor/students/{no}/unlock", Access::Staff, LimitSingle, false,
       &handlePanelUnlock},
  };
  return {"finish", rows, {}};
}

}  // namespace tavi::server::finish
