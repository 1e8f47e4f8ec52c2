// Answer batches of the student app: saving (the one student route an old, moved device may still
// reach, so that its answers are filed for the proctor instead of lost) and reading back the
// official answers after a reload.
#include <chrono>
#include <optional>

#include "answer/answers.h"
#include "auth/session.h"
#include "base/text.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

namespace {

void writeAttemptNotFound(http::ResponseWriter& w) {
  writeError(w, 404, "ujian_tidak_ditemukan", "Data ujianmu tidak ditemukan. Muat ulang halaman.");
}

void writeInvalidAnswers(http::ResponseWriter& w) {
  writeError(w, 400, "jawaban_tidak_valid", "Data jawaban rusak. Muat ulang halaman.");
}

// Only these two answer errors get their own reply. Every other error, including ones this area
// does not know, becomes a server error.
void writeAnswerError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, answer::ErrAttemptNotFound)) return writeAttemptNotFound(w);
  if (Is(err, answer::ErrInvalidAnswers)) return writeInvalidAnswers(w);
  serverError(w, err);
}

}  // namespace

void Server::handleSaveAnswers(http::Request& r, http::ResponseWriter& w) {
  // Two clocks are used: steady_clock measures the elapsed time, and now() supplies the start
  // timestamp the stats are filed under.
  const auto started = std::chrono::steady_clock::now();
  const int64_t startMs = now();
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  // The body is read raw under LimitBulk because one batch holds many items. A failed read and a
  // failed decode both get the same 400.
  auto body = readBodyLimit(r, LimitBulk);
  if (!body) return writeInvalidAnswers(w);
  auto items = answer::DecodeBatch(*body);
  if (!items) return writeInvalidAnswers(w);

  const auth::Student& student = *r.Value<auth::Student>();
  // No mark on the request means an ordinary device.
  const MovedMark* mark = r.Value<MovedMark>();
  const bool movedDevice = mark != nullptr && mark->moved;
  const int64_t t = now();
  // A moved device's batch goes to SaveForMerge, so its answers are filed for the proctor instead
  // of being written as the official ones.
  auto saved = movedDevice ? answer::SaveForMerge(db_, student.id, student.sessionVersion, *id, *items, t)
                           : answer::Save(db_, student.id, student.sessionVersion, *id, *items, t);
  if (!saved) return writeAnswerError(w, saved.error());

  JsonWriter j;
  j.beginObject().key("acks");
  answer::WriteAcks(j, saved->acks);
  j.field("server_now", now());
  // The "moved" member appears only when it is true.
  if (saved->moved) j.field("moved", true);
  j.endObject();
  writeJSON(w, 200, j.str());

  // Timing stops after the reply is written, so it includes serialisation. Requests that end early
  // with an error are never recorded.
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  saveStats_.Add(startMs, took.count());
}

void Server::handleAnswers(http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  const auth::Student& student = *r.Value<auth::Student>();
  auto saved = answer::ForAttempt(db_, student.id, *id);
  if (!saved) return writeAnswerError(w, saved.error());
  JsonWriter j;
  saved->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

std::span<const Route> Server::answerRoutes() {
  static const Route rows[] = {
      {"POST", "/api/student/attempt/{id}/answers", Access::StudentMoved, LimitBulk, false, &Server::handleSaveAnswers},
      {"GET", "/api/student/attempt/{id}/answers", Access::Student, 0, false, &Server::handleAnswers},
  };
  return rows;
}

}  // namespace tavi::server
