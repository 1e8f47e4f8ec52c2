// Students by spreadsheet and in bulk: the import template, the import's preview and save, the
// student register, bulk password resets and on/off switches, and class promotion.
#include <fmt/core.h>

#include "auth/bulk_students.h"
#include "auth/session.h"
#include "auth/students.h"
#include "roster/roster.h"
#include "server/codes.h"
#include "server/context.h"
#include "server/respond.h"
#include "server/route.h"
#include "server/students/errors.h"
#include "sheet/write.h"

namespace tavi::server::studentsheets {

namespace {

// Any body-read failure other than an oversized file is answered with this message.
constexpr std::string_view msgNotExcel =
    "File ini bukan file Excel (.xlsx). Simpan ulang dari Excel/LibreOffice sebagai .xlsx.";

// Bulk actions: a choice that cannot be used is the user's to fix; anything else is ours.
void writeBulkError(http::ResponseWriter& w, const Error& err) {
  // The error's own text is shown to the user as it is.
  if (Is(err, auth::ErrInvalidBulk)) return writeError(w, 400, code::kIsianTidakValid, err.text());
  serverError(w, err);
}

// The register and the import rows carry initial passwords: no cache on the way may keep them.
void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// The staff member must already be attached to the request; it is dereferenced unchecked.
const std::string& actor(http::Request& r) { return r.Value<auth::Staff>()->username; }

}  // namespace

void handleTemplate(Context& c, http::Request&, http::ResponseWriter& w) {
  auto bytes = roster::StudentTemplate(c.now());
  if (!bytes) return serverError(w, bytes.error());
  writeXLSX(w, "template-siswa-tavi.xlsx", *bytes);
}

void handleImportPreview(Context& c, http::Request& r, http::ResponseWriter& w) {
  // With a limit of 10 MiB, the 413 message says 10. The division rounds down, so a limit below 1
  // MiB would say 0.
  auto body = readBodyLimit(r, LimitStudentImport);
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) {
      return writeError(w, 413, code::kFileTerlaluBesar,
                        fmt::format("Ukuran file maksimal {} MB.", LimitStudentImport / (1024 * 1024)));
    }
    return writeError(w, 400, code::kFormatTidakSesuai, msgNotExcel);
  }
  // Only "simulation=1" turns the simulation flag on.
  auto preview = roster::PreviewStudentImport(c.db, *body, r.Query("simulation") == "1");
  if (!preview) {
    // Format errors from the roster carry their own text as a 400; any other failure is a 500.
    if (Is(preview.error(), roster::ErrFormat)) return writeError(w, 400, code::kFormatTidakSesuai, preview.error().text());
    return serverError(w, preview.error());
  }
  JsonWriter j;
  roster::WriteStudentImport(j, *preview);
  noStore(w);
  writeJSON(w, 200, j.str());
}

void handleImport(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitStudentImport);
  // Unlike the preview, an oversized body and a malformed one get the same 400 here.
  auto in = body ? roster::ParseImportRequest(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kDataTidakValid, "Data siswa rusak atau terlalu besar.");
  auto done = auth::ImportStudents(c.db, actor(r), in->students, in->simulation, c.now());
  if (!done) {
    if (Is(done.error(), auth::ErrInvalidStudent)) {
      // The payload can be absent. Its index counts from 0 and is shown from 1: index 4 reads
      // "Siswa ke-5", and a missing payload reads as 1.
      const auto* p = done.error().payload<auth::InvalidStudent>();
      return writeError(w, 400, code::kDataTidakValid,
                        fmt::format("Siswa ke-{}: {}", p ? p->index + 1 : 1, auth::InvalidStudentMessage(done.error())));
    }
    return serverError(w, done.error());
  }
  JsonWriter j;
  j.beginObject().field("created", done->created).field("updated", done->updated).endObject();
  writeJSON(w, 200, j.str());
}

void handleExport(Context& c, http::Request& r, http::ResponseWriter& w) {
  // Repeated query values are collected, and empty ones are dropped, so "?class=" counts as no
  // class at all.
  std::vector<std::string> classes, statuses;
  for (auto& v : r.QueryValues("class")) {
    if (!v.empty()) classes.push_back(std::move(v));
  }
  for (auto& v : r.QueryValues("status")) {
    if (!v.empty()) statuses.push_back(std::move(v));
  }
  if (classes.empty()) return writeError(w, 400, code::kKelasKosong, "Pilih minimal satu kelas.");
  if (statuses.empty()) {
    return writeError(w, 400, code::kStatusKosong, "Pilih isi file: siswa aktif, akun simulasi, atau nonaktif.");
  }
  // The time is read once, so the file's content and its name carry the same moment.
  const int64_t now = c.now();
  auto students = auth::ListStudentsExport(c.db, classes, statuses);
  if (!students) return students::writeStudentError(w, students.error());
  auto bytes = roster::StudentsExcel(*students, now);
  if (!bytes) return serverError(w, bytes.error());
  // One class gives its own name as the label; three classes give "3-kelas".
  const std::string label = classes.size() == 1 ? classes.front() : fmt::format("{}-kelas", classes.size());
  noStore(w);
  writeXLSX(w, sheet::FileName("siswa", label, now), *bytes);
}

void handlePromote(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitBulk);
  auto in = body ? auth::ParsePromoteRequest(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kDataTidakValid, "Data rusak.");
  auto done = auth::PromoteClasses(c.db, actor(r), in->steps, in->graduateClass, c.now());
  if (!done) {
    // This must be tested first: writeStudentError does not know ErrPromoteWorking and would
    // answer it with a 500.
    if (Is(done.error(), auth::ErrPromoteWorking)) {
      return writeError(w, 409, code::kSedangUjian, auth::PromoteWorkingMessage(done.error()));
    }
    return students::writeStudentError(w, done.error());
  }
  JsonWriter j;
  j.beginObject().field("moved", done->moved).field("graduated", done->graduated).endObject();
  writeJSON(w, 200, j.str());
}

void handleBulkPassword(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitBulk);
  auto in = body ? auth::ParseBulkRequest(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kDataTidakValid, "Data aksi massal rusak. Muat ulang halaman.");
  const int64_t now = c.now();
  // A choice that cannot be used (ErrInvalidBulk) becomes a 400; other failures are 500s.
  auto done = auth::ResetStudentPasswords(c.db, actor(r), in->className, in->numbers, now);
  if (!done) return writeBulkError(w, done.error());
  JsonWriter j;
  auth::WriteBulkResult(j, *done);
  writeJSON(w, 200, j.str());
}

void handleBulkActive(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitBulk);
  auto in = body ? auth::ParseBulkRequest(*body) : std::nullopt;
  // `active` is optional in a bulk request; a body without it is refused even when it parses.
  if (!in || !in->active) return writeError(w, 400, code::kDataTidakValid, "Pilih aktifkan atau nonaktifkan.");
  auto done = auth::SetStudentsActive(c.db, actor(r), in->className, in->numbers, *in->active, c.now());
  if (!done) return writeBulkError(w, done.error());
  JsonWriter j;
  auth::WriteBulkResult(j, *done);
  writeJSON(w, 200, j.str());
}

Area Rows() {
  // The import and the bulk reset hash thousands of passwords: they wait in the lane of logins,
  // so that answer saves always find a worker.
  static const Route rows[] = {
      {"GET", "/api/panel/admin/students/template.xlsx", Access::Staff, 0, false, &handleTemplate},
      {"POST", "/api/panel/admin/students/import/preview", Access::Staff, LimitStudentImport, true, &handleImportPreview},
      {"POST", "/api/panel/admin/students/import", Access::Staff, LimitStudentImport, false, &handleImport, Lane::Login},
      {"GET", "/api/panel/admin/students/export.xlsx", Access::Staff, 0, false, &handleExport},
      {"POST", "/api/panel/admin/students/promote", Access::Staff, LimitBulk, false, &handlePromote},
      {"POST", "/api/panel/admin/bulk-students/password", Access::Staff, LimitBulk, false, &handleBulkPassword,
       Lane::Login},
      {"POST", "/api/panel/admin/bulk-students/active", Access::Staff, LimitBulk, false, &handleBulkActive},
  };
  return {"studentsheets", rows};
}

}  // namespace tavi::server::studentsheets
