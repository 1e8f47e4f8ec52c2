// Answer batches of the student app: saving (the one student route an old, moved device may still
// reach, so that its answers are filed for the proctor instead of lost) and reading back the
// official answers after a reload.
#include <chrono>
#include <optional>

#include "answer/answers.h"
#include "auth/session.h"
#include "base/text.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"

namespace tavi::server::answers {

namespace {

// Used in two ways: as a table row for answer::ErrInvalidAnswers, and written directly when the
// body cannot be read or decoded. So a malformed batch and one the answer layer rejects get the
// same 400 "jawaban_tidak_valid".
constexpr ErrorAnswer kInvalidAnswers{&answer::ErrInvalidAnswers, 400, code::kJawabanTidakValid,
                                      "Data jawaban rusak. Muat ulang halaman."};

// The errors of saving and reading answers.
constexpr ErrorAnswer kErrors[] = {on(answer::ErrAttemptNotFound, AttemptNotFound), kInvalidAnswers};

// A missing or non-positive attempt id in the path gets the same 404 as an attempt that is not the
// student's.
void writeAttemptNotFound(http::ResponseWriter& w) { writeAnswer(w, AttemptNotFound); }
void writeInvalidAnswers(http::ResponseWriter& w) { writeAnswer(w, kInvalidAnswers); }
// Only the two rows of kErrors are named; any other error from the answer layer is answered as a
// server error.
void writeAnswerError(http::ResponseWriter& w, const Error& err) { writeMapped(w, err, kErrors); }

}  // namespace

// Timing starts before the body is read, so the recorded duration includes reading and decoding.
// An early return on any error records nothing: saveStats only counts successful saves.
void handleSaveAnswers(Context& c, http::Request& r, http::ResponseWriter& w) {
  const auto started = std::chrono::steady_clock::now();
  const int64_t startMs = c.now();
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  auto body = readBodyLimit(r, LimitBulk);
  if (!body) return writeInvalidAnswers(w);
  auto items = answer::DecodeBatch(*body);
  if (!items) return writeInvalidAnswers(w);

  // The student value is dereferenced without a check. The route row gives this path
  // Access::StudentMoved, and the handler expects the request to carry a student.
  const auth::Student& student = *r.Value<auth::Student>();
  // The mark may be absent (nullptr); that counts the same as an unmoved device.
  const MovedMark* mark = r.Value<MovedMark>();
  const bool movedDevice = mark != nullptr && mark->moved;
  const int64_t t = c.now();
  // A moved device's batch goes to SaveForMerge rather than Save. Both take the same arguments and
  // return the same acks shape.
  auto saved = movedDevice ? answer::SaveForMerge(c.db, student.id, student.sessionVersion, *id, *items, t)
                           : answer::Save(c.db, student.id, student.sessionVersion, *id, *items, t);
  if (!saved) return writeAnswerError(w, saved.error());

  JsonWriter j;
  j.beginObject().key("acks");
  answer::WriteAcks(j, saved->acks);
  // server_now is read again after the save, so it can be later than `t`, the time the batch was
  // stamped with.
  j.field("server_now", c.now());
  // "moved" is written only when true; clients see no key at all in the usual case.
  if (saved->moved) j.field("moved", true);
  j.endObject();
  writeJSON(w, 200, j.str());

  // The elapsed time comes from the steady clock, so wall-clock jumps cannot skew it. It is filed
  // under startMs, the wall-clock start.
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  c.saveStats.Add(startMs, took.count());
}

void handleAnswers(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  const auth::Student& student = *r.Value<auth::Student>();
  auto saved = answer::ForAttempt(c.db, student.id, *id);
  if (!saved) return writeAnswerError(w, saved.error());
  JsonWriter j;
  saved->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

// The save row takes the larger LimitBulk body under StudentMoved access. Reading back uses plain
// Student access and no body limit.
Area Rows() {
  static const Route rows[] = {
      {"POST", "/api/student/attempt/{id}/answers", Access::StudentMoved, LimitBulk, false, &handleSaveAnswers},
      {"GET", "/api/student/attempt/{id}/answers", Access::Student, 0, false, &handleAnswers},
  };
  return {"answers", rows, {}};
}

}  // namespace tavi::server::answers
