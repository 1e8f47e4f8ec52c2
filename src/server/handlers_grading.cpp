// Grading for teachers: the essay questions of the exams, the answers to one of them, a teacher's
// score of one answer, and how many finished attempts still wait to be regraded after a key change.
#include "auth/session.h"
#include "base/json_read.h"
#include "base/text.h"
#include "grading/grading.h"
#include "server/proctor_errors.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

namespace {

// Shared 400 answer for a score or note that grading refuses. writeGradingError uses it for
// ErrScoreOutOfRange, and handleGradeEssay uses it directly when the note or answer_version field
// cannot be read.
void writeScoreInvalid(http::ResponseWriter& w) {
  writeError(w, 400, "nilai_tidak_valid",
             "Nilai harus antara 0 dan skor maksimal soal (kelipatan 0,5); catatan maks. 1000 karakter.");
}

// The one answer for the failures of essay grading.
void writeGradingError(http::ResponseWriter& w, const Error& err) {
  // The checks run in this order and the first sentinel that matches picks the answer.
  if (Is(err, grading::ErrGradesLocked)) return writeGradesLocked(w);
  if (Is(err, grading::ErrScoreOutOfRange)) return writeScoreInvalid(w);
  if (Is(err, grading::ErrEssayNotFound)) {
    return writeError(w, 404, "esai_tidak_ditemukan", "Jawaban ini tidak ditemukan atau ujian siswa belum selesai.");
  }
  // GradeEssay reported that the answer changed after the teacher opened it. The client gets a 409
  // and must reload, so a score is never kept against an answer the teacher did not read.
  if (Is(err, grading::ErrEssayChanged)) {
    return writeError(w, 409, "jawaban_berubah",
                      "Jawaban siswa ini berubah setelah dibuka (jawaban terlambat atau dari perangkat lama diterima). "
                      "Muat ulang dan baca jawaban terbarunya sebelum memberi nilai.");
  }
  // Any error not matched above becomes a server error.
  serverError(w, err);
}

// A path number that does not parse reads as 0, which names nothing.
int64_t pathNumber(const http::Request& r, std::string_view name) { return positiveParam(r, name).value_or(0); }

}  // namespace

// Lists essay questions from every exam, with no filter by caller, as {"questions":[...]}.
void Server::handleEssayQuestions(http::Request&, http::ResponseWriter& w) {
  auto questions = grading::ListEssayQuestions(db_);
  if (!questions) return serverError(w, questions.error());
  JsonWriter j;
  j.beginObject().key("questions").beginArray();
  for (const auto& q : *questions) q.WriteJSON(j);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void Server::handleEssayAnswers(http::Request& r, http::ResponseWriter& w) {
  // Bad path numbers are not refused here; the 0 from pathNumber goes to the lookup as it is.
  auto answers = grading::ListEssayAnswers(db_, pathNumber(r, "exam"), pathNumber(r, "question"));
  if (!answers) return serverError(w, answers.error());
  JsonWriter j;
  j.beginObject().key("answers").beginArray();
  for (const auto& a : *answers) a.WriteJSON(j);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void Server::handleGradeEssay(http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  // An unreadable body, a non-object body, and an absent or non-numeric earned field all give this
  // single 400. It has the same code as writeScoreInvalid but a different message.
  const auto missing = [&] { writeError(w, 400, "nilai_tidak_valid", "Isi nilai esai."); };
  if (!body || !body->is_object()) return missing();
  const json::Fields f(body->as_object());
  if (f.Get("earned") == nullptr) return missing();
  grading::EssayScore in;
  in.attemptId = pathNumber(r, "attempt");
  in.questionId = pathNumber(r, "question");
  if (!f.Number("earned", in.earned)) return missing();
  // A note or answer_version that Str rejects counts as an invalid score, not a missing one.
  if (!f.Str("note", in.note) || !f.Str("answer_version", in.version)) return writeScoreInvalid(w);
  // Trimming happens before the note is stored, so a note of only spaces is saved as empty.
  in.note = std::string(text::TrimSpace(in.note));
  // The grader recorded is the staff username taken from the request's session value.
  auto grade = grading::GradeEssay(db_, r.Value<auth::Staff>()->username, in, now());
  if (!grade) return writeGradingError(w, grade.error());
  JsonWriter j;
  grade->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

// Answers {"pending": n}, the number of finished attempts that still wait for a regrade.
void Server::handleRegradePending(http::Request&, http::ResponseWriter& w) {
  auto pending = grading::PendingRegrade(db_);
  if (!pending) return serverError(w, pending.error());
  JsonWriter j;
  j.beginObject().field("pending", *pending).endObject();
  writeJSON(w, 200, j.str());
}

// The table is static, so the returned span stays valid for the whole program. The PUT body limit
// matches the LimitSingle that handleGradeEssay reads with.
std::span<const Route> Server::gradingRoutes() {
  static const Route rows[] = {
      {"GET", "/api/panel/guru/essays", Access::Staff, 0, true, &Server::handleEssayQuestions},
      {"GET", "/api/panel/guru/essays/{exam}/{question}", Access::Staff, 0, true, &Server::handleEssayAnswers},
      {"PUT", "/api/panel/guru/essays/{attempt}/{question}", Access::Staff, LimitSingle, false,
       &Server::handleGradeEssay},
      {"GET", "/api/panel/guru/regrade", Access::Staff, 0, false, &Server::handleRegradePending},
  };
  return rows;
}

}  // namespace tavi::server
