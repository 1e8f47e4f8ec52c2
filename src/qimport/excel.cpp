// Question workbooks: reading an upload (streamed row by row through the sheet reader, whose caps
// bound what a hostile file costs; the 2,001st question row stops the read) and writing the
// template teachers fill in.
#include <fmt/core.h>

#include "base/text.h"
#include "qimport/qimport.h"
#include "sheet/read.h"
#include "sheet/write.h"

namespace tavi::qimport {
namespace {

constexpr std::string_view notWorkbook =
    "File ini bukan file Excel (.xlsx). Simpan ulang dari Excel/LibreOffice sebagai .xlsx.";
constexpr std::string_view wrongHeader =
    "Kolom file ini tidak sesuai template. Unduh template terbaru lalu salin soal ke sana.";

Error tooMany() {
  return Error(ErrFormat,
               fmt::format("Soal terlalu banyak (maks. {} per file). Bagi menjadi beberapa file.", MaxQuestions));
}

}  // namespace

// Reads only the sheet named "Soal", limited to SheetColumns columns; the callback gets filled
// rows in order, and the first of them must be the header.
Result<Preview> ParseExcel(std::string_view bytes) {
  sheet::Options opt;
  opt.sheetNames = {"Soal"};
  opt.columns = SheetColumns;
  Preview p;
  bool header = false;
  std::vector<std::string> cells(SheetColumns);
  auto st = sheet::ReadRows(bytes, opt, [&](sheet::Row&& row) -> Status {
    for (size_t i = 0; i < SheetColumns; ++i) cells[i] = row.Text(i);
    if (!header) {
      // The header is row 1; a sheet whose first filled row is further down has none.
      if (row.number != 1 || !HeaderOK(cells)) return Fail(Error(ErrFormat, std::string(wrongHeader)));
      header = true;
      return {};
    }
    bool blank = true;
    // Column A (No) is left out, so a row counts as blank when columns B onward are all
    // whitespace, and such a row is passed over.
    for (size_t i = 1; i < SheetColumns && blank; ++i) blank = text::TrimSpace(cells[i]).empty();
    if (blank) return {};  // a number in column A alone makes no question
    // With MaxQuestions rows kept, the next question row ends the read with an error instead of
    // being parsed.
    if (static_cast<int64_t>(p.rows.size()) >= MaxQuestions) return Fail(tooMany());
    Row r = ParseRow(cells);
    // The preview uses the sheet's own row number so a teacher can find a failed row in Excel;
    // skipped blank rows leave gaps.
    r.row = row.number;
    (r.ok ? p.read : p.failed)++;
    p.rows.push_back(std::move(r));
    return {};
  });
  // Errors from the callback are already ErrFormat and pass through; the reader's not-a-workbook
  // and too-large errors become messages for the teacher; anything else is returned unchanged.
  if (!st) {
    if (Is(st.error(), ErrFormat)) return Fail(st.error());
    if (Is(st.error(), sheet::ErrNotWorkbook)) return Fail(Error(ErrFormat, std::string(notWorkbook)));
    if (Is(st.error(), sheet::ErrTooLarge)) {
      return Fail(Error(ErrFormat, "File Excel ini terlalu besar untuk dibaca. Bagi soalnya menjadi beberapa file."));
    }
    return Fail(st.error());
  }
  // If the callback never ran there was no header row at all, which is reported as the wrong
  // header.
  if (!header) return Fail(Error(ErrFormat, std::string(wrongHeader)));
  return p;
}

// Builds the downloadable template: the Soal sheet with its header, five example rows (one per
// type) and a type list, then a Petunjuk sheet of instructions; now goes to the workbook.
Result<std::string> Template(int64_t now) {
  sheet::Workbook wb(now);
  sheet::Style column;
  column.wrap = true;
  column.top = true;
  const sheet::StyleId col = wb.AddStyle(column);
  sheet::Style head = column;
  head.bold = true;
  head.fill = 0xCCFBF1;
  const sheet::StyleId h = wb.AddStyle(head);

  sheet::Sheet& s = wb.AddSheet("Soal");
  // Indices are zero-based and follow the header below: the narrow No column, the wide question
  // text (index 4) and rubric (index 13) columns.
  s.ColumnWidth(0, 0, 5, col);
  s.ColumnWidth(1, 3, 13, col);
  s.ColumnWidth(4, 4, 50, col);
  s.ColumnWidth(5, 10, 14, col);
  s.ColumnWidth(11, 12, 16, col);
  s.ColumnWidth(13, 13, 40, col);
  s.ColumnWidth(14, 14, 22, col);
  s.Texts(0, 0,
          {"No", "Tipe", "Mapel", "Kelas", "Teks soal", "Pilihan A", "Pilihan B", "Pilihan C", "Pilihan D", "Pilihan E",
           "Pilihan F", "Kunci", "Skor maks (esai)", "Rubrik (esai)", "Kategori"},
          h);
  // Column A gets the example's number; cell 0 of the vector is ignored and empty cells stay
  // unwritten, so each vector is laid out like the header.
  auto example = [&](int row, std::vector<std::string> cells) {
    s.Number(row, 0, row);
    for (size_t i = 1; i < cells.size(); ++i) {
      if (!cells[i].empty()) s.Text(row, static_cast<int>(i), cells[i], col);
    }
  };
  example(1, {"", "PG", "Matematika", "IX-1", "Hasil dari 12 × 8 adalah ….", "86", "96", "106", "108", "", "", "B", "",
              "", "Bab 1 Operasi Hitung"});
  example(2, {"", "PG kompleks", "Matematika", "IX-1", "Manakah yang merupakan bilangan prima? Pilih semua yang benar.",
              "2", "4", "5", "9", "", "", "A, C", "", "", "Bab 1 Operasi Hitung"});
  example(3, {"", "Benar/salah", "IPA", "", "Matahari terbit di sebelah timur.", "", "", "", "", "", "", "Benar"});
  example(4, {"", "Isian", "IPS", "", "Ibu kota negara Indonesia adalah ….", "", "", "", "", "", "",
              "Jakarta | DKI Jakarta"});
  example(5, {"", "Esai", "IPA", "IX-2", "Jelaskan proses fotosintesis secara singkat.", "", "", "", "", "", "", "", "",
              "Skor penuh jika menyebut klorofil, cahaya, air, dan CO2.", "Fotosintesis"});
  // The essay example's maximum score goes in as a number in the Skor maks column (index 12), not
  // as text.
  s.Number(5, 12, 10, col);
  s.Freeze(1, 0);
  // Offers the five type labels as a list on the type column; typeOf in excel_rows.cpp accepts
  // each of them once lowercased.
  s.ListValidation(1, 1, 2000, 1, {"PG", "PG kompleks", "Benar/salah", "Isian", "Esai"});

  sheet::Sheet& help = wb.AddSheet("Petunjuk");
  help.ColumnWidth(0, 0, 120, col);
  help.Text(0, 0, "Cara mengisi template soal TAVI CBT", h);
  const std::vector<std::string> lines = {
      "Satu baris = satu soal, mulai baris 2 di sheet \"Soal\". Hapus contoh baris 2–6 sebelum mengisi soal sendiri "
      "(atau biarkan jika ingin ikut diimpor).",
      "Tipe: PG, PG kompleks, Benar/salah, Isian, atau Esai (pilih dari daftar).",
      "Mapel wajib diisi. Kelas boleh kosong (= semua kelas), atau isi rombel, mis. IX-1.",
      "Kategori (kolom O, opsional): pengelompokan di dalam mapel dan kelas, mis. Bab 3 Pecahan. Bank soal ditampilkan "
      "sebagai folder Mapel > Kelas > Kategori. Kosong = tanpa kategori.",
      "Teks soal boleh beberapa baris (Alt+Enter di dalam sel). Rumus di dalam kalimat ditulis di antara dua tanda $, "
      "mis. $x^2 + 1$; rumus tersendiri di antara $$ dan $$ pada barisnya sendiri. Tanda dolar biasa ditulis \\$.",
      "PG: isi Pilihan A–F seperlunya (minimal 2, berurutan dari A). Kunci = satu huruf, mis. C.",
      "PG kompleks: seperti PG, Kunci = beberapa huruf dipisah koma, mis. A, C.",
      "Benar/salah: kolom Pilihan dikosongkan. Kunci = Benar atau Salah.",
      "Isian: kolom Pilihan dikosongkan. Kunci = jawaban benar; jika lebih dari satu pisahkan dengan |, mis. Jakarta | "
      "DKI Jakarta. Huruf besar/kecil dan spasi berlebih diabaikan (bisa diubah di editor).",
      "Esai: Kunci dikosongkan. Skor maks = angka 1–100 (kosong = 10). Rubrik = pedoman koreksi (opsional, hanya untuk "
      "guru).",
      "Gambar belum bisa lewat Excel: tambahkan gambar dari editor soal setelah import.",
      "Setelah file dipilih, TAVI menampilkan soal yang terbaca dan baris yang gagal beserta alasannya. Belum ada yang "
      "disimpan sampai kamu menekan Simpan.",
  };
  // Instructions start at index 2, leaving the row under the title empty.
  for (size_t i = 0; i < lines.size(); ++i) help.Text(static_cast<int>(i) + 2, 0, lines[i], col);
  // The Soal sheet is made active so the workbook opens on it rather than on Petunjuk.
  wb.Activate(s);
  return wb.Bytes();
}

}  // namespace tavi::qimport
