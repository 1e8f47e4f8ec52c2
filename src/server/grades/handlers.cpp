// Grading for teachers: the essay questions of the exams, the answers to one of them, a teacher's
// score of one answer, and how many finished attempts still wait to be regraded after a key change.
#include "auth/session.h"
#include "base/json_read.h"
#include "base/text.h"
#include "grading/grading.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"

namespace tavi::server::grades {

namespace {

constexpr ErrorAnswer kScoreInvalid{&grading::ErrScoreOutOfRange, 400, code::kNilaiTidakValid,
                                    "Nilai harus antara 0 dan skor maksimal soal (kelipatan 0,5); catatan maks. 1000 "
                                    "karakter."};

// The errors of essay grading.
constexpr ErrorAnswer kErrors[] = {
    on(grading::ErrGradesLocked, GradesLocked),
    kScoreInvalid,
    {&grading::ErrEssayNotFound, 404, code::kEsaiTidakDitemukan,
     "Jawaban ini tidak ditemukan atau ujian siswa belum selesai."},
    {&grading::ErrEssayChanged, 409, code::kJawabanBerubah,
     "Jawaban siswa ini berubah setelah dibuka (jawaban terlambat atau dari perangkat lama diterima). Muat ulang dan "
     "baca jawaban terbarunya sebelum memberi nilai."},
};

void writeScoreInvalid(http::ResponseWriter& w) { writeAnswer(w, kScoreInvalid); }
void writeGradingError(http::ResponseWriter& w, const Error& err) { writeMapped(w, err, kErrors); }

// A path number that does not parse reads as 0, which names nothing.
int64_t pathNumber(const http::Request& r, std::string_view name) { return positiveParam(r, name).value_or(0); }

}  // namespace

// Lists every essay question in one reply. A failed query is answered as a server error, not an
// empty list.
void handleEssayQuestions(Context& c, http::Request&, http::ResponseWriter& w) {
  auto questions = grading::ListEssayQuestions(c.db);
  if (!questions) return serverError(w, questions.error());
  JsonWriter j;
  j.beginObject().key("questions").beginArray();
  for (const auto& q : *questions) q.WriteJSON(j);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void handleEssayAnswers(Context& c, http::Request& r, http::ResponseWriter& w) {
  // An id that does not parse is not rejected here. It reaches the listing as 0, so a bad path
  // yields whatever the listing returns for 0 rather than a 400.
  auto answers = grading::ListEssayAnswers(c.db, pathNumber(r, "exam"), pathNumber(r, "question"));
  if (!answers) return serverError(w, answers.error());
  JsonWriter j;
  j.beginObject().key("answers").beginArray();
  for (const auto& a : *answers) a.WriteJSON(j);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void handleGradeEssay(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  const auto missing = [&] { writeError(w, 400, code::kNilaiTidakValid, "Isi nilai esai."); };
  if (!body || !body->is_object()) return missing();
  const json::Fields f(body->as_object());
  // This explicit presence check is needed because a missing or null member would otherwise read
  // as 0 and be stored as a real score of zero.
  if (f.Get("earned") == nullptr) return missing();
  grading::EssayScore in;
  in.attemptId = pathNumber(r, "attempt");
  in.questionId = pathNumber(r, "question");
  // A member that is present but not a number gets the same "fill in the score" answer as a
  // missing one.
  if (!f.Number("earned", in.earned)) return missing();
  // A note or answer_version of the wrong type is answered with the score-range message rather
  // than the missing-score one.
  if (!f.Str("note", in.note) || !f.Str("answer_version", in.version)) return writeScoreInvalid(w);
  // The note is trimmed before grading, so GradeEssay sees and stores it without surrounding
  // whitespace.
  in.note = std::string(text::TrimSpace(in.note));
  // answer_version carries the version of the answer the teacher read. If the student's answer has
  // changed since then, kErrors answers ErrEssayChanged with 409 and asks for a reload, so no
  // score is given to text the teacher has not seen.
  auto grade = grading::GradeEssay(c.db, r.Value<auth::Staff>()->username, in, c.now());
  if (!grade) return writeGradingError(w, grade.error());
  JsonWriter j;
  grade->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

// Returns only a count, as {"pending": n}, of finished attempts still waiting to be regraded.
void handleRegradePending(Context& c, http::Request&, http::ResponseWriter& w) {
  auto pending = grading::PendingRegrade(c.db);
  if (!pending) return serverError(w, pending.error());
  JsonWriter j;
  j.beginObject().field("pending", *pending).endObject();
  writeJSON(w, 200, j.str());
}

Area Rows() {
  static const Route rows[] = {
      {"GET", "/api/panel/guru/essays", Access::Staff, 0, true, &handleEssayQuestions},
      {"GET", "/api/panel/guru/essays/{exam}/{question}", Access::Staff, 0, true, &handleEssayAnswers},
      {"PUT", "/api/panel/guru/essays/{attempt}/{question}", Access::Staff, LimitSingle, false,
       &handleGradeEssay},
      {"GET", "/api/panel/guru/regrade", Access::Staff, 0, false, &handleRegradePending},
  };
  return {"grades", rows, {}};
}

}  // namespace tavi::server::grades
