// Results for administrators: one exam's results table, one attempt in detail, the grade ledger of
// a class, a student's evidence, and the question pictures these pages show; for a teacher, read
// only, the results of the scheduled exams built from her own packages.
#include <optional>
#include <string>

#include "auth/session.h"
#include "base/text.h"
#include "report/evidence.h"
#include "report/excel.h"
#include "report/results.h"
#include "report/teacher.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/questions/handlers.h"
#include "server/results/handlers.h"
#include "server/route.h"
#include "sheet/write.h"

namespace tavi::server::results {

namespace {

// The errors of the results pages.
constexpr ErrorAnswer kErrors[] = {
    {&exam::ErrExamNotFound, 404, code::kUjianTidakDitemukan, "Ujian tidak ditemukan."},
    {&exam::ErrAttemptNotFound, 404, code::kAttemptTidakDitemukan, "Data pengerjaan tidak ditemukan."},
    {&report::ErrNoClass, 400, code::kKelasKosong, "Pilih kelas dulu."},
    {&report::ErrInvalidGroup, 400, code::kGrupTidakValid, "Pilihan grup tidak valid."},
    {&report::ErrNoExamsInChoice, 404, code::kTidakAdaUjian, "Tidak ada ujian pada pilihan grup ini."},
    {&report::ErrGroupNotFound, 404, code::kGrupTidakDitemukan, "Grup ujian tidak ditemukan."},
};

// An error listed in kErrors gets that row's status, code and message; writeMapped decides the
// answer for any other error.
void writeResultsError(http::ResponseWriter& w, const Error& err) { writeMapped(w, err, kErrors); }

// The student of the "student" query value (trimmed), with the evidence's own answers to a blank
// or unknown number; nullopt when the refusal has been written.
std::optional<report::Evidence> loadEvidence(Context& c, http::Request& r, http::ResponseWriter& w) {
  // The value is trimmed first, so a value of only spaces counts as blank and gets the 400 below.
  const std::string no(text::TrimSpace(r.Query("student")));
  if (no.empty()) {
    writeError(w, 400, code::kNomorKosong, "Isi nomor peserta dulu.");
    return std::nullopt;
  }
  // The trimmed number, not the raw query value, is what is looked up and what the 404 repeats.
  auto evidence = report::StudentEvidence(c.db, no);
  if (!evidence) {
    // Only ErrEvidenceStudentNotFound becomes a 404; every other failure is logged and answered
    // with the 500.
    if (Is(evidence.error(), report::ErrEvidenceStudentNotFound)) {
      writeError(w, 404, code::kSiswaTidakDitemukan, "Nomor peserta " + no + " tidak ditemukan.");
    } else {
      serverError(w, evidence.error());
    }
    return std::nullopt;
  }
  return std::move(*evidence);
}

}  // namespace

void writeExamResults(http::ResponseWriter& w, const report::ExamResults& results) {
  // Finished() is read before writing so that its count, average, highest and lowest can follow
  // the table as sibling fields of the outer object.
  const report::FinishedSummary f = results.Finished();
  JsonWriter j;
  // The key "results" is written here and results.WriteJSON supplies its value.
  j.beginObject().key("results");
  results.WriteJSON(j);
  j.field("finished", f.count).field("average", f.average).field("max", f.highest).field("min", f.lowest);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleExamResults(Context& c, http::Request& r, http::ResponseWriter& w) {
  // An id that is no positive number names no exam.
  auto results = report::GetExamResults(c.db, positiveParam(r, "id").value_or(0), true);
  // The workbook handler calls GetExamResults with the same arguments, so both show the same
  // table.
  if (!results) return writeResultsError(w, results.error());
  writeExamResults(w, *results);
}

void handleAttemptDetail(Context& c, http::Request& r, http::ResponseWriter& w) {
  // A missing or malformed id is passed as 0, and whatever error the report returns goes through
  // the results table.
  auto detail = report::GetAttemptDetail(c.db, positiveParam(r, "id").value_or(0));
  if (!detail) return writeResultsError(w, detail.error());
  JsonWriter j;
  detail->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

void handleLedger(Context& c, http::Request& r, http::ResponseWriter& w) {
  // The group filter is checked before the class, so a bad "group" value is answered first even
  // when the class is empty.
  auto filter = report::groupFilterFrom(r.Query("group"));
  if (!filter) return writeResultsError(w, filter.error());
  // The class value is passed untrimmed; an empty class is left for ClassLedger, and ErrNoClass
  // maps to the 400 in kErrors.
  auto ledger = report::ClassLedger(c.db, r.Query("class"), *filter);
  if (!ledger) return writeResultsError(w, ledger.error());
  JsonWriter j;
  ledger->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

// A teacher reads the results of the scheduled exams built from her own packages; any other exam
// or attempt is as unknown to her as one that does not exist.
const std::string& caller(const http::Request& r) { return r.Value<auth::Staff>()->username; }

void handleTeacherExams(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Every failure here is answered as a server error; kErrors is not consulted.
  auto exams = report::TeacherExams(c.db, caller(r));
  if (!exams) return serverError(w, exams.error());
  JsonWriter j;
  report::WriteTeacherExams(j, *exams);
  writeJSON(w, 200, j.str());
}

void handleTeacherExamResults(Context& c, http::Request& r, http::ResponseWriter& w) {
  // mine is a Result holding a yes or no: a failed Result is a database error, while false means
  // the exam is not built from the caller's packages.
  auto mine = report::ExamFromPackageOf(c.db, positiveParam(r, "id").value_or(0), caller(r));
  if (!mine) return serverError(w, mine.error());
  if (!*mine) return writeResultsError(w, exam::ErrExamNotFound);
  // Only after ownership is confirmed is the administrator handler reused; it reads the same {id}
  // again and writes the full table.
  handleExamResults(c, r, w);
}

void handleTeacherAttemptDetail(Context& c, http::Request& r, http::ResponseWriter& w) {
  // The same two-step check as for exams, with ErrAttemptNotFound, so a foreign attempt gets the
  // same answer as a missing one.
  auto mine = report::AttemptFromPackageOf(c.db, positiveParam(r, "id").value_or(0), caller(r));
  if (!mine) return serverError(w, mine.error());
  if (!*mine) return writeResultsError(w, exam::ErrAttemptNotFound);
  handleAttemptDetail(c, r, w);
}

// The workbooks of the same reports; a failure while building one is a server error.
void handleExamResultsExcel(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto results = report::GetExamResults(c.db, positiveParam(r, "id").value_or(0), true);
  if (!results) return writeResultsError(w, results.error());
  // The time is read once and used for both the workbook content and its file name, so the two
  // agree.
  const int64_t t = c.now();
  auto bytes = report::ExamExcel(t, *results);
  if (!bytes) return serverError(w, bytes.error());
  // sheet::FileName builds the download name from the "nilai" prefix, the exam title and the time.
  writeXLSX(w, sheet::FileName("nilai", results->title, t), *bytes);
}

void handleLedgerExcel(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto filter = report::groupFilterFrom(r.Query("group"));
  if (!filter) return writeResultsError(w, filter.error());
  // The class name is kept because it is needed twice: for the ledger and for the file name.
  const std::string className = r.Query("class");
  auto ledger = report::ClassLedger(c.db, className, *filter);
  if (!ledger) return writeResultsError(w, ledger.error());
  const int64_t t = c.now();
  auto bytes = report::LedgerExcel(*ledger, t);
  if (!bytes) return serverError(w, bytes.error());
  writeXLSX(w, sheet::FileName("nilai", className, t), *bytes);
}

void handleGroupExcel(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto filter = report::groupFilterFrom(r.Query("group"));
  if (!filter) return writeResultsError(w, filter.error());
  const int64_t t = c.now();
  // GroupExcel reads the database and builds the workbook in one call, returning the bytes
  // together with a label for the file name; its errors go through the results table.
  auto recap = report::GroupExcel(c.db, *filter, t);
  if (!recap) return writeResultsError(w, recap.error());
  writeXLSX(w, sheet::FileName("nilai-grup", recap->label, t), recap->bytes);
}

void handleEvidenceExcel(Context& c, http::Request& r, http::ResponseWriter& w) {
  // loadEvidence has already written the 400, 404 or 500 when it returns nullopt, so nothing more
  // is sent.
  auto evidence = loadEvidence(c, r, w);
  if (!evidence) return;
  const int64_t t = c.now();
  auto bytes = report::EvidenceExcel(t, *evidence);
  if (!bytes) return serverError(w, bytes.error());
  // The file name is made from the participant number held in the evidence record.
  writeXLSX(w, sheet::FileName("bukti", evidence->participantNo, t), *bytes);
}

void handleEvidence(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto evidence = loadEvidence(c, r, w);
  if (!evidence) return;
  JsonWriter j;
  evidence->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

Area Rows() {
  // Every route is a GET for Access::Staff with 0 in the limit column; the workbook rows and the
  // media row are the ones with false in the fifth column.
  static const Route rows[] = {
      {"GET", "/api/panel/admin/exams/{id}/results", Access::Staff, 0, true, &handleExamResults},
      {"GET", "/api/panel/admin/ledger/attempts/{id}", Access::Staff, 0, true, &handleAttemptDetail},
      {"GET", "/api/panel/admin/ledger", Access::Staff, 0, true, &handleLedger},
      // The attempt detail shows question pictures to administrators, who need not be teachers.
      {"GET", "/api/panel/admin/evidence", Access::Staff, 0, true, &handleEvidence},
      {"GET", "/api/panel/admin/exams/{id}/results.xlsx", Access::Staff, 0, false, &handleExamResultsExcel},
      {"GET", "/api/panel/admin/ledger.xlsx", Access::Staff, 0, false, &handleLedgerExcel},
      {"GET", "/api/panel/admin/results.xlsx", Access::Staff, 0, false, &handleGroupExcel},
      {"GET", "/api/panel/admin/evidence.xlsx", Access::Staff, 0, false, &handleEvidenceExcel},
      {"GET", "/api/panel/guru/exams", Access::Staff, 0, true, &handleTeacherExams},
      {"GET", "/api/panel/guru/exams/{id}/results", Access::Staff, 0, true, &handleTeacherExamResults},
      {"GET", "/api/panel/guru/attempts/{id}", Access::Staff, 0, true, &handleTeacherAttemptDetail},
      {"GET", "/api/panel/admin/media/{hash}", Access::Staff, 0, false, &questions::handleMedia},
  };
  // The table is a function-local static, so the Area handed back refers to storage that outlives
  // the call.
  return {"results", rows};
}

}  // namespace tavi::server::results
