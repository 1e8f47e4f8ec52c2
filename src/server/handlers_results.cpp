// Results for administrators: one exam's results table, one attempt in detail, the grade ledger of
// a class, and the question pictures these pages show.
#include "report/results.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

namespace {

// The one answer for the failures of the results pages.
void writeResultsError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, exam::ErrExamNotFound)) return writeError(w, 404, "ujian_tidak_ditemukan", "Ujian tidak ditemukan.");
  if (Is(err, exam::ErrAttemptNotFound)) {
    return writeError(w, 404, "attempt_tidak_ditemukan", "Data pengerjaan tidak ditemukan.");
  }
  if (Is(err, report::ErrNoClass)) return writeError(w, 400, "kelas_kosong", "Pilih kelas dulu.");
  if (Is(err, report::ErrInvalidGroup)) return writeError(w, 400, "grup_tidak_valid", "Pilihan grup tidak valid.");
  serverError(w, err);
}

}  // namespace

void Server::handleExamResults(http::Request& r, http::ResponseWriter& w) {
  // An id that is no positive number names no exam.
  auto results = report::GetExamResults(db_, positiveParam(r, "id").value_or(0), true);
  if (!results) return writeResultsError(w, results.error());
  const report::FinishedSummary f = results->Finished();
  JsonWriter j;
  j.beginObject().key("results");
  results->WriteJSON(j);
  j.field("finished", f.count).field("average", f.average).field("max", f.highest).field("min", f.lowest);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void Server::handleAttemptDetail(http::Request& r, http::ResponseWriter& w) {
  auto detail = report::GetAttemptDetail(db_, positiveParam(r, "id").value_or(0));
  if (!detail) return writeResultsError(w, detail.error());
  JsonWriter j;
  detail->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

void Server::handleLedger(http::Request& r, http::ResponseWriter& w) {
  auto filter = report::groupFilterFrom(r.Query("group"));
  if (!filter) return writeResultsError(w, filter.error());
  auto ledger = report::ClassLedger(db_, r.Query("class"), *filter);
  if (!ledger) return writeResultsError(w, ledger.error());
  JsonWriter j;
  ledger->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

std::span<const Route> Server::resultsRoutes() {
  static const Route rows[] = {
      {"GET", "/api/panel/admin/exams/{id}/results", Access::Staff, 0, true, &Server::handleExamResults},
      {"GET", "/api/panel/admin/ledger/attempts/{id}", Access::Staff, 0, true, &Server::handleAttemptDetail},
      {"GET", "/api/panel/admin/ledger", Access::Staff, 0, true, &Server::handleLedger},
      // The attempt detail shows question pictures to administrators, who need not be teachers.
      {"GET", "/api/panel/admin/media/{hash}", Access::Staff, 0, false, &Server::handleMedia},
  };
  return rows;
}

}  // namespace tavi::server
