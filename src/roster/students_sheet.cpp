/*
 * Reads and writes the student workbooks. ParseStudentsExcel streams rows through a callback: the
 * first row must be the header, and blank rows are skipped. Every other row runs through a chain
 * of checks that stops at its first refusal, then counts as new, updated or failed.
 * PreviewStudentImport gathers the rooms, existing numbers, conflicts and current classes from the
 * database around that parse. StudentTemplate and StudentsExcel write the same six import columns
 * in the same order, so an exported register can be edited and read back in.
 */
#include "roster/roster.h"

#include <array>

#include <fmt/core.h>

#include "base/json_read.h"
#include "base/text.h"
#include "config/zone.h"
#include "sheet/read.h"
#include "sheet/write.h"

namespace tavi::roster {

namespace {

constexpr std::string_view msgNotExcel =
    "File ini bukan file Excel (.xlsx). Simpan ulang dari Excel/LibreOffice sebagai .xlsx.";
constexpr std::string_view msgTooLarge =
    "File Excel ini terlalu besar untuk dibaca. Hapus baris dan kolom yang tidak dipakai, lalu simpan ulang.";
// Limits for quoting a wrong header: at most this many non-empty cells, each cut to
// headerCellRunes runes.
constexpr size_t headerCellsShown = 10;
constexpr size_t headerCellRunes = 40;
constexpr uint32_t headerFill = 0xCCFBF1;

struct Example {
  std::string_view number, name, className, room, password;
};
// Shared by two places. StudentTemplate writes these rows, and isStudentExample refuses import
// rows that still hold them.
constexpr std::array<Example, 3> examples = {{
    {"2026IX1001", "Andi Pratama", "IX-1", "Ruang 1", ""},
    {"2026IX1002", "Siti Rahmawati", "IX-1", "Ruang 1", ""},
    {"2026IX2001", "Budi Santoso", "IX-2", "", "rahasia7"},
}};

// Every whole-file refusal carries ErrFormat, with the user's message as its text, so callers can
// tell it apart from database errors.
Error formatError(std::string message) { return Error(ErrFormat, std::move(message)); }

// The header refusal, naming what row 1 holds (at most ten cells, each cut to 40 characters).
Error headerError(const sheet::Row* header) {
  // A null header means there was no usable row 1. The message then names only the required
  // columns.
  std::string msg =
      "Kolom file ini tidak sesuai template siswa. Kolom yang dibutuhkan, berurutan: No, Nomor peserta, Nama, "
      "Kelas (Ruang dan Password boleh kosong).";
  std::vector<std::string> cells;
  if (header != nullptr) {
    for (const auto& c : header->cells) {
      const std::string_view t = text::TrimSpace(c.text);
      if (t.empty()) continue;
      // Empty cells are skipped before the limit is tested, so they never use up one of the ten
      // places.
      if (cells.size() == headerCellsShown) break;
      cells.emplace_back(text::CutRunes(t, headerCellRunes));
    }
  }
  if (!cells.empty()) {
    msg += " Kolom di file ini: ";
    for (size_t i = 0; i < cells.size(); ++i) msg += (i ? ", " : "") + cells[i];
    msg += ".";
  }
  msg += " Unduh template lalu salin data ke kolom yang sesuai.";
  return formatError(std::move(msg));
}

// Column A is not checked. Each other test is a case-insensitive substring match on the trimmed
// cell, so a header such as "Nomor Peserta Ujian" passes.
bool headerOK(const sheet::Row& row) {
  auto has = [&](size_t col, std::string_view word) {
    return text::ToLower(text::TrimSpace(row.Text(col))).find(word) != std::string::npos;
  };
  return has(1, "peserta") && has(2, "nama") && has(3, "kelas");
}

sheet::Style plainHeader() {
  sheet::Style s;
  s.bold = true;
  s.fill = headerFill;
  return s;
}

sheet::Style textColumn() {
  sheet::Style s;
  s.numFormat = sheet::TextFormat;
  return s;
}

}  // namespace

// The number is compared after trimming and the name after collapsing white space. A name typed
// with doubled spaces still matches; one typed in different case does not.
bool isStudentExample(std::string_view participantNo, std::string_view name) {
  const std::string_view no = text::TrimSpace(participantNo);
  const std::string n = text::CollapseSpace(name);
  for (const auto& e : examples) {
    if (no == e.number && n == e.name) return true;
  }
  return false;
}

Result<StudentImport> ParseStudentsExcel(std::string_view bytes, const auth::RoomMap& rooms,
                                         const std::set<std::string, std::less<>>& existing,
                                         const std::map<std::string, std::string, std::less<>>& conflicts) {
  StudentImport out;
  // Holds only accepted rows. A refused row therefore never blocks a later row with the same
  // number.
  std::map<std::string, int64_t, std::less<>> seen;  // accepted number -> its row
  bool headerSeen = false;
  size_t read = 0;

  sheet::Options opts;
  opts.sheetNames = {"Siswa"};
  opts.columns = 16;  // A-F hold the data; a wrong header is shown up to its tenth cell
  auto onRow = [&](sheet::Row&& row) -> Status {
    if (!headerSeen) {
      headerSeen = true;
      // The first row delivered must be spreadsheet row 1. If the data starts lower, the file is
      // refused without listing any cells.
      if (row.number != 1) return Fail(headerError(nullptr));
      if (!headerOK(row)) return Fail(headerError(&row));
      return {};
    }
    // Column A is ignored here. A row holding only its running number counts as blank and is
    // skipped.
    bool blank = true;
    for (size_t c = 1; c < row.cells.size(); ++c) {
      if (!text::TrimSpace(row.cells[c].text).empty()) blank = false;
    }
    if (blank) return {};
    // The limit is tested before counting: MaxStudentRows non-blank rows pass, and the next one
    // refuses the whole file. Blank rows never count.
    if (read == MaxStudentRows) return Fail(formatError(fmt::format("Siswa terlalu banyak (maks. {} per file).", MaxStudentRows)));
    ++read;

    StudentRow r;
    r.row = row.number;
    // Reads columns B to F in order: number, name, class, room and password.
    r.student = auth::StudentInput{row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5)};
    // The checks run in order, and the first one that fails is the row's only error. The duplicate
    // and conflict checks compare numbers that CleanStudent has already cleaned.
    if (isStudentExample(r.student.participantNo, r.student.name)) {
      r.errors.push_back(fmt::format("Baris ini contoh dari template ({}). Hapus baris contoh sebelum import.",
                                     text::CollapseSpace(r.student.name)));
    } else if (row.cells[1].RoundedNumber()) {
      // A long number typed into a number cell is rounded by the spreadsheet program before we
      // ever see it: the number read is not the student's.
      r.errors.push_back(fmt::format(
          "Nomor peserta {} tersimpan sebagai angka dan sudah dibulatkan oleh program spreadsheet. Format kolom Nomor "
          "peserta sebagai Teks, lalu ketik ulang nomornya.",
          row.Text(1)));
    } else if (std::string msg = auth::CleanStudent(rooms, r.student); !msg.empty()) {
      // CleanStudent cleans r.student in place. A non-empty message from it is the row's refusal.
      r.errors.push_back(std::move(msg));
    } else if (auto it = seen.find(r.student.participantNo); it != seen.end()) {
      // Names the earlier row: a number accepted at row 3 and repeated at row 9 refuses row 9 and
      // names row 3.
      r.errors.push_back(fmt::format("Nomor peserta {} sudah dipakai di baris {}.", r.student.participantNo, it->second));
    } else if (auto c = conflicts.find(r.student.participantNo); c != conflicts.end()) {
      // The conflict map's own message for that number is shown unchanged.
      r.errors.push_back(c->second);
    }
    if (!r.errors.empty()) {
      ++out.failed;
    } else {
      r.ok = true;
      seen.emplace(r.student.participantNo, r.row);
      r.existing = existing.contains(r.student.participantNo);
      if (r.existing) {
        // An existing account keeps its password, so the typed password is dropped from the
        // preview and from the import.
        r.student.password.clear();
        ++out.updated;
      } else {
        ++out.fresh;
      }
    }
    out.rows.push_back(std::move(r));
    return {};
  };
  auto s = sheet::ReadRows(bytes, opts, onRow);
  if (!s) {
    // The reader's workbook errors are mapped to user messages under ErrFormat. Any other error
    // passes through unchanged, including an ErrFormat raised by the callback.
    if (Is(s.error(), sheet::ErrNotWorkbook)) return Fail(formatError(std::string(msgNotExcel)));
    if (Is(s.error(), sheet::ErrTooLarge)) return Fail(formatError(std::string(msgTooLarge)));
    return Fail(s.error());
  }
  // A workbook with no rows never reaches the callback, so it is refused as a wrong header.
  if (!headerSeen) return Fail(headerError(nullptr));
  return out;
}

// The rooms, existing numbers and conflicts are loaded before the parse and the classes after it.
// Any failure ends the preview. The simulation flag only chooses which conflicts apply.
Result<StudentImport> PreviewStudentImport(db::DB& db, std::string_view bytes, bool simulation) {
  auto rooms = auth::RoomIDs(db);
  if (!rooms) return Fail(rooms.error());
  auto existing = auth::ExistingParticipants(db);
  if (!existing) return Fail(existing.error());
  auto conflicts = auth::ImportConflicts(db, simulation);
  if (!conflicts) return Fail(conflicts.error());
  auto parsed = ParseStudentsExcel(bytes, *rooms, *existing, *conflicts);
  if (!parsed) return Fail(parsed.error());
  auto classes = auth::StudentClasses(db);
  if (!classes) return Fail(classes.error());
  for (auto& r : parsed->rows) {
    // Only accepted rows of existing accounts get an old class. A number missing from classes
    // leaves it empty.
    if (!r.ok || !r.existing) continue;
    if (auto it = classes->find(r.student.participantNo); it != classes->end()) {
      r.oldClass = it->second;
      // oldClass is set even when unchanged. moved counts only a real change, such as IX-1 to
      // IX-2.
      if (r.oldClass != r.student.className) ++parsed->moved;
    }
  }
  return parsed;
}

Result<std::string> StudentTemplate(int64_t now) {
  sheet::Workbook wb(now);
  const auto header = wb.AddStyle(plainHeader());
  const auto textCol = wb.AddStyle(textColumn());
  sheet::Sheet& s = wb.AddSheet("Siswa");
  // Uses the same column order that ParseStudentsExcel reads, so a filled template parses as it
  // is.
  s.Texts(0, 0, {"No", "Nomor peserta", "Nama", "Kelas", "Ruang (opsional)", "Password (opsional)"}, header);
  for (size_t i = 0; i < examples.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    const auto& e = examples[i];
    s.Number(row, 0, static_cast<double>(i + 1));
    // Number cells are written as text, so they are never stored as numbers that the parser would
    // refuse when rounded.
    s.Text(row, 1, e.number, textCol);
    s.Text(row, 2, e.name);
    s.Text(row, 3, e.className);
    // Empty room or password values leave their cells unwritten.
    if (!e.room.empty()) s.Text(row, 4, e.room);
    if (!e.password.empty()) s.Text(row, 5, e.password, textCol);
  }
  s.ColumnWidth(0, 0, 5);
  // Columns B and F get the text style along with their widths.
  s.ColumnWidth(1, 1, 18, textCol);
  s.ColumnWidth(2, 2, 30);
  s.ColumnWidth(3, 4, 18);
  s.ColumnWidth(5, 5, 18, textCol);
  // Keeps the header row in view.
  s.Freeze(1, 0);

  sheet::Sheet& p = wb.AddSheet("Petunjuk");
  p.ColumnWidth(0, 0, 120);
  p.Text(0, 0, "Cara mengisi template siswa TAVI CBT", header);
  const std::vector<std::string> lines = {
      "Satu baris = satu siswa, mulai baris 2 di sheet \"Siswa\". Hapus contoh baris 2–4 sebelum mengisi.",
      "Nomor peserta: wajib, unik, tanpa spasi (huruf, angka, titik, garis bawah, minus; maks. 30). Dipakai siswa untuk login.",
      "Nama dan Kelas: wajib. Kelas = rombel, mis. IX-1.",
      "Ruang: opsional; harus nama ruang yang sudah dibuat di TAVI (mis. Ruang 1).",
      "Password: opsional; kosongkan agar TAVI membuat password acak 6 karakter. Bisa dicetak di kartu peserta.",
      "Nomor peserta yang sudah ada di TAVI: nama, kelas, dan ruang diperbarui; password TIDAK berubah.",
      "Setelah file dipilih, TAVI menampilkan baris yang terbaca (baru / diperbarui) dan yang gagal beserta alasannya. "
      "Belum ada yang disimpan sampai kamu menekan Simpan.",
  };
  for (size_t i = 0; i < lines.size(); ++i) p.Text(static_cast<int>(i) + 2, 0, lines[i]);
  wb.Activate(s);
  return wb.Bytes();
}

Result<std::string> StudentsExcel(std::span<const auth::ExportStudent> students, int64_t now) {
  sheet::Workbook wb(now);
  const auto header = wb.AddStyle(plainHeader());
  const auto textCol = wb.AddStyle(textColumn());
  sheet::Sheet& s = wb.AddSheet("Siswa");
  // Columns A to F match the import template. The extra Status column G lies beyond what
  // ParseStudentsExcel reads.
  s.Texts(0, 0, {"No", "Nomor peserta", "Nama", "Kelas", "Ruang (opsional)", "Password (opsional)", "Status"}, header);
  for (size_t i = 0; i < students.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    const auto& st = students[i];
    s.Number(row, 0, static_cast<double>(i + 1));
    s.Text(row, 1, st.card.participantNo, textCol);
    s.Text(row, 2, st.card.name);
    s.Text(row, 3, st.card.className);
    s.Text(row, 4, st.card.room);
    s.Text(row, 5, st.card.password, textCol);
    // Inactive takes precedence, so an inactive simulation account shows "Nonaktif".
    s.Text(row, 6, !st.active ? "Nonaktif" : st.card.simulation ? "Simulasi" : "Aktif");
  }
  s.ColumnWidth(0, 0, 5);
  s.ColumnWidth(1, 1, 18, textCol);
  s.ColumnWidth(2, 2, 30);
  s.ColumnWidth(3, 4, 18);
  s.ColumnWidth(5, 5, 18, textCol);
  s.ColumnWidth(6, 6, 18);
  s.Freeze(1, 0);

  sheet::Sheet& p = wb.AddSheet("Petunjuk");
  p.ColumnWidth(0, 0, 130);
  p.Text(0, 0, "Data siswa TAVI CBT", header);
  const std::vector<std::string> lines = {
      fmt::format("Dibuat {} · {} siswa.", zone::Format(now, "%d-%m-%Y %H.%M"), students.size()),
      "RAHASIA: kolom Password berisi password login siswa. Jangan dibagikan ke grup; simpan di tempat yang aman.",
      "Password kosong = password awal tidak diketahui (mis. siswa lama). Reset password di Admin → Siswa → Kelola jika perlu.",
      "Status: Aktif = bisa login; Simulasi = akun simulasi/gladi (bisa login, ikut terhapus saat \"Hapus data simulasi\"); "
      "Nonaktif = tidak bisa login.",
      "File ini bisa diubah lalu diimport lagi (Admin → Siswa → Import dari Excel): nama, kelas, dan ruang diperbarui; "
      "password siswa yang sudah ada TIDAK berubah; kolom Status diabaikan.",
      "",
      "Pindah kelas banyak siswa (mis. pembagian kelas baru):",
      "1. Ganti isi kolom Kelas setiap siswa dengan kelas barunya. JANGAN ubah Nomor peserta: nomor inilah yang dipakai "
      "untuk mencocokkan siswa.",
      "2. Kolom Ruang boleh diganti atau dikosongkan (kosong = ruang lama tetap).",
      "3. Simpan sebagai .xlsx, lalu Admin → Siswa → Import siswa → Pilih file Excel.",
      "4. Periksa pratinjau (kolom Status: kelas lama → kelas baru; centang \"Hanya yang pindah kelas\"), lalu tekan Simpan.",
  };
  // Lines start at row index 1, right under the title. The empty line is not written and leaves a
  // blank row.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) p.Text(static_cast<int>(i) + 1, 0, lines[i]);
  }
  wb.Activate(s);
  return wb.Bytes();
}

void WriteStudentImport(JsonWriter& w, const StudentImport& r) {
  w.beginObject().key("rows").beginArray();
  for (const auto& row : r.rows) {
    w.beginObject();
    w.field("row", row.row);
    w.field("ok", row.ok);
    w.field("existing", row.existing);
    // old_class is omitted when empty, which covers new, refused and not-found rows.
    if (!row.oldClass.empty()) w.field("old_class", row.oldClass);
    w.key("errors").beginArray();
    for (const auto& e : row.errors) w.value(e);
    w.endArray();
    w.key("student").beginObject();
    w.field("participant_no", row.student.participantNo);
    w.field("name", row.student.name);
    w.field("class_name", row.student.className);
    w.field("room", row.student.room);
    w.field("password", row.student.password);
    w.endObject();
    w.endObject();
  }
  w.endArray();
  // The count of new rows goes out under the key "new".
  w.field("new", r.fresh);
  w.field("updated", r.updated);
  w.field("failed", r.failed);
  w.field("moved", r.moved);
  w.endObject();
}

// Any malformed part refuses the whole body with nullopt. That covers a body that is not an
// object, a failing "simulation" field, a "students" value that is not a list, and any item that
// is not an object or whose text fields fail to read.
std::optional<ImportRequest> ParseImportRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  ImportRequest r;
  if (!f.Bool("simulation", r.simulation)) return std::nullopt;
  // Without a "students" key the list stays empty, while the simulation flag is still read.
  if (const auto* v = f.Get("students")) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& item : v->get_array()) {
      if (!item.is_object()) return std::nullopt;
      json::Fields s(item.get_object());
      auth::StudentInput in;
      if (!s.Str("participant_no", in.participantNo) || !s.Str("name", in.name) || !s.Str("class_name", in.className) ||
          !s.Str("room", in.room) || !s.Str("password", in.password)) {
        return std::nullopt;
      }
      r.students.push_back(std::move(in));
    }
  }
  return r;
}

}  // namespace tavi::roster
