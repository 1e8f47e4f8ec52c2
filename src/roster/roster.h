// The student and staff workbooks: the student import template, the reading of a filled one into
// a preview (new, updated and refused rows with their reasons), the student register that can be
// edited and imported again, and the account sheet of freshly reset staff passwords. Storing is
// the student accounts' import; nothing here writes to the database.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/staff_accounts.h"
#include "auth/students.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::roster {

// The file as a whole is refused; the error's text is the message for the user.
inline constexpr Sentinel ErrFormat{"format file tidak sesuai"};

// The most data rows one student file holds.
inline constexpr size_t MaxStudentRows = 5000;

// One row of the import preview.
struct StudentRow {
  int64_t row = 0;                 // spreadsheet row, the header being 1
  bool ok = false;
  bool existing = false;           // the number already belongs to an account
  std::string oldClass;            // that account's class (ok existing rows only)
  std::vector<std::string> errors; // empty when ok
  auth::StudentInput student;      // cleaned; an existing account's password emptied
};

struct StudentImport {
  std::vector<StudentRow> rows;
  int64_t fresh = 0;    // "new"
  int64_t updated = 0;
  int64_t failed = 0;
  int64_t moved = 0;    // existing accounts whose class changes
};

// Whether the trimmed number and the name (white space collapsed) are one of the template's
// example rows.
bool isStudentExample(std::string_view participantNo, std::string_view name);

// Reads a filled student workbook (sheet "Siswa", else the first visible sheet) into preview rows
// against the rooms, the existing numbers and the numbers this import may not use. ErrFormat.
Result<StudentImport> ParseStudentsExcel(std::string_view bytes, const auth::RoomMap& rooms,
                                         const std::set<std::string, std::less<>>& existing,
                                         const std::map<std::string, std::string, std::less<>>& conflicts);

// The preview of an upload for real (or, `simulation`, simulation) accounts: ParseStudentsExcel
// over the current accounts, with the current class of every existing account. ErrFormat.
Result<StudentImport> PreviewStudentImport(db::DB& db, std::string_view bytes, bool simulation);

// The import template: sheet "Siswa" with the headers and the example rows, sheet "Petunjuk".
Result<std::string> StudentTemplate(int64_t now);

// The student register: the import columns plus the status, and its instructions.
Result<std::string> StudentsExcel(std::span<const auth::ExportStudent> students, int64_t now);

// The account sheet of freshly reset staff passwords.
Result<std::string> StaffExcel(std::span<const auth::StaffCredential> credentials, std::string_view schoolName,
                               std::string_view panelAddress, int64_t now);

// "Admin", "Guru", "Proktor" for the known roles, in the given order, joined by ", ".
std::string roleLabels(std::span<const std::string> roles);

// {"rows": [{"row", "ok", "existing", "old_class"?, "errors", "student"}], "new", "updated",
// "failed", "moved"}.
void WriteStudentImport(JsonWriter& w, const StudentImport& r);

// The body of saving an import: {"students": [StudentInput], "simulation": bool}.
struct ImportRequest {
  std::vector<auth::StudentInput> students;
  bool simulation = false;
};
std::optional<ImportRequest> ParseImportRequest(std::string_view body);

}  // namespace tavi::roster
