// The student's way into an exam and the paper: the current exam and the exams on offer, the room
// state the waiting room polls, starting an attempt with the token, the paper in the student's own
// order, and the list of images to preload for offline use. Every answer here carries
// "server_now" where the browser needs to correct its clock.
#include <optional>

#include "auth/session.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/attempts.h"
#include "question/paper.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"

namespace tavi::server::attempts {

namespace {

// Dereferences unchecked; every row of this area uses Access::Student, and the handlers rely on a
// student being attached.
const auth::Student& student(const http::Request& r) { return *r.Value<auth::Student>(); }

void writeAttemptNotFound(http::ResponseWriter& w) { writeAnswer(w, AttemptNotFound); }

// The two members of the start request body; examId stays 0 if the body never sets it.
struct StartRequest {
  std::string token;
  int64_t examId = 0;
};

// {"token", "exam_id"}; nullopt when undecodable or the token is blank.
std::optional<StartRequest> parseStart(http::Request& r) {
  // Each of these returns nullopt on failure: a body over LimitSingle, non-JSON, a non-object, or
  // a missing or mistyped "token" or "exam_id".
  auto body = readJSONLimit(r, LimitSingle);
  if (!body || !body->is_object()) return std::nullopt;
  json::Fields f(body->as_object());
  StartRequest s;
  if (!f.Str("token", s.token) || !f.Int("exam_id", s.examId)) return std::nullopt;
  // Whitespace is trimmed only for this test; the token passes on as sent. " AB12 " is accepted
  // and forwarded with its spaces; "   " is rejected.
  if (text::TrimSpace(s.token).empty()) return std::nullopt;
  return s;
}

// The room and token failures are 403 because the student must act through the proctor. No current
// session is 404. Anything unnamed becomes a 500.
void writeExamError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, exam::ErrWrongToken)) {
    return writeError(w, 403, code::kTokenSalah, "Token tidak cocok. Tanyakan token terbaru ke pengawas.");
  }
  if (Is(err, exam::ErrNoRoom)) {
    return writeError(w, 403, code::kBelumAdaRuang,
                      "Kamu belum dimasukkan ke ruang ujian. Tunjukkan layar ini ke pengawas.");
  }
  if (Is(err, exam::ErrRoomClosed)) {
    return writeError(w, 403, code::kUjianBelumDibuka, "Pengawas belum membuka ujian di ruangmu. Tunggu sebentar.");
  }
  if (Is(err, exam::ErrNoCurrentSession)) {
    return writeError(w, 404, code::kTidakAdaUjian, "Belum ada ujian yang dijadwalkan untuk saat ini.");
  }
  serverError(w, err);
}

}  // namespace

void handleStudentExam(Context& c, http::Request& r, http::ResponseWriter& w) {
  long long examId = 0;
  // A missing or unparsable ?exam= becomes 0, which is passed to CurrentExamFor as is.
  if (!text::ParseInt(r.Query("exam"), examId)) examId = 0;
  const int64_t t = c.now();
  const int64_t studentId = student(r).id;
  // A failure here ends the request before the list of available exams is read.
  auto current = exam::CurrentExamFor(c.db, studentId, examId, t);
  if (!current) return writeExamError(w, current.error());
  auto choices = exam::AvailableExams(c.db, studentId, t);
  if (!choices) return serverError(w, choices.error());
  JsonWriter j;
  j.beginObject().key("exam");
  exam::WriteExamInfo(j, current->exam);
  j.key("attempt");
  // "attempt" is always present: the attempt object, or JSON null when the student has none yet.
  if (current->attempt) {
    exam::WriteAttempt(j, *current->attempt);
  } else {
    j.null();
  }
  j.field("server_now", t);
  // With zero or one exam on offer, "choices" is omitted entirely.
  if (choices->size() >= 2) {
    j.key("choices");
    exam::WriteExamChoices(j, *choices);
  }
  j.endObject();
  writeJSON(w, 200, j.str());
}

// Answers only whether the student's room is open, plus server_now; the waiting room polls this
// path.
void handleStudentRoom(Context& c, http::Request& r, http::ResponseWriter& w) {
  const int64_t t = c.now();
  // Lookup errors are all 500 here; this path has no 403 or 404 case.
  auto open = exam::RoomOpenForStudent(c.db, student(r).id, t);
  if (!open) return serverError(w, open.error());
  JsonWriter j;
  j.beginObject().field("open", *open).field("server_now", t).endObject();
  writeJSON(w, 200, j.str());
}

void handleStartAttempt(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto in = parseStart(r);
  // Covers every parseStart failure, including a blank token, with one 400 "data_tidak_lengkap".
  if (!in) return writeError(w, 400, code::kDataTidakLengkap, "Isi token dari pengawas.");
  const int64_t t = c.now();
  // Token, exam and room checks happen in StartAttemptFor; its sentinels come back through
  // writeExamError.
  auto a = exam::StartAttemptFor(c.db, student(r).id, in->token, in->examId, t);
  if (!a) return writeExamError(w, a.error());
  JsonWriter j;
  j.beginObject().key("attempt");
  exam::WriteAttempt(j, *a);
  j.field("server_now", t).endObject();
  writeJSON(w, 200, j.str());
}

void handlePaper(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  auto paper = question::PaperForAttempt(c.db, student(r).id, *id);
  if (!paper) {
    // Not owning the attempt gives the same 404 as a bad id, so a student cannot probe other
    // attempts.
    if (Is(paper.error(), question::ErrAttemptNotOwned)) return writeAttemptNotFound(w);
    // An attempt whose time is over gets a 403 "ujian_selesai" instead of the paper.
    if (Is(paper.error(), question::ErrAttemptOver)) {
      return writeError(w, 403, code::kUjianSelesai, "Waktu ujian sudah habis. Jawabanmu sudah tersimpan.");
    }
    return serverError(w, paper.error());
  }
  JsonWriter j;
  question::WritePaper(j, *paper);
  writeJSON(w, 200, j.str());
}

void handleMediaManifest(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeAttemptNotFound(w);
  // Only the exam the student is sitting (or may sit) right now: the manifest is no catalogue of
  // every exam's pictures.
  auto current = exam::CurrentExamFor(c.db, student(r).id, *id, c.now());
  if (!current) {
    // No current session becomes the generic 404 here, unlike the 404 "tidak_ada_ujian"
    // writeExamError would give.
    if (Is(current.error(), exam::ErrNoCurrentSession)) return writeAttemptNotFound(w);
    return writeExamError(w, current.error());
  }
  // CurrentExamFor may settle on a different exam than the id asked for. Any mismatch is answered
  // 404, so no other exam's manifest is served.
  if (current->exam.examId != *id) return writeAttemptNotFound(w);
  auto images = question::MediaManifest(c.db, *id);
  if (!images) return serverError(w, images.error());
  JsonWriter j;
  question::WriteManifest(j, *id, *images);
  writeJSON(w, 200, j.str());
}

Area Rows() {
  // The start row alone carries Lane::Start. The paper row alone sets the fifth field to true.
  static constexpr Route rows[] = {
      {"GET", "/api/student/exam", Access::Student, 0, false, &handleStudentExam},
      {"GET", "/api/student/room", Access::Student, 0, false, &handleStudentRoom},
      {"POST", "/api/student/attempt/start", Access::Student, LimitSingle, false, &handleStartAttempt,
       Lane::Start},
      {"GET", "/api/student/attempt/{id}/paper", Access::Student, 0, true, &handlePaper},
      {"GET", "/api/student/exam/{id}/media-manifest", Access::Student, 0, false, &handleMediaManifest},
  };
  return {"attempts", rows, {}};
}

}  // namespace tavi::server::attempts
