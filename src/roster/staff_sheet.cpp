/*
 * Builds the staff account workbook. The first sheet holds a heading, a confidentiality warning,
 * the panel address with the creation time, and a table with one row per credential. The second
 * sheet holds login instructions. roleLabels turns each credential's roles into readable text for
 * the table. The account sheet is activated last, so the file opens on it.
 */
#include <fmt/core.h>

#include "auth/session.h"
#include "config/zone.h"
#include "roster/roster.h"
#include "sheet/write.h"

namespace tavi::roster {

// Keeps the given order of roles. A role matching none of the three known values adds nothing, so
// RoleGuru, an unknown role and RoleAdmin give "Guru, Admin".
std::string roleLabels(std::span<const std::string> roles) {
  std::string out;
  for (const auto& r : roles) {
    std::string_view label;
    if (r == auth::RoleAdmin) label = "Admin";
    if (r == auth::RoleGuru) label = "Guru";
    if (r == auth::RoleProktor) label = "Proktor";
    if (label.empty()) continue;
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

Result<std::string> StaffExcel(std::span<const auth::StaffCredential> credentials, std::string_view schoolName,
                               std::string_view panelAddress, int64_t now) {
  sheet::Workbook wb(now);
  sheet::Style title;
  title.bold = true;
  title.fontSize = 14;
  sheet::Style warning;
  warning.bold = true;
  warning.fontColor = 0xB91C1C;
  sheet::Style header;
  header.bold = true;
  header.fill = 0xCCFBF1;
  header.center = true;
  header.wrap = true;
  sheet::Style code;
  code.numFormat = sheet::TextFormat;
  code.fontName = "Consolas";
  const auto titleId = wb.AddStyle(title), warningId = wb.AddStyle(warning), headerId = wb.AddStyle(header),
             codeId = wb.AddStyle(code);

  sheet::Sheet& s = wb.AddSheet("Akun staf");
  std::string heading = "Akun staf TAVI CBT";
  // An empty school name leaves the heading without the suffix.
  if (!schoolName.empty()) heading += " — " + std::string(schoolName);
  s.Text(0, 0, heading, titleId);
  s.Text(1, 0,
         "RAHASIA: file ini berisi password. Berikan hanya kepada orang yang bersangkutan (cetak lalu gunting per "
         "baris, atau kirim pribadi), jangan ke grup. Password lama semua akun di bawah sudah tidak berlaku.",
         warningId);
  s.Text(2, 0, fmt::format("Alamat panel: {} · dibuat {}", panelAddress, zone::Format(now, "%d-%m-%Y %H.%M")));
  // The header sits at row index 4, with row 3 left empty. Data rows start at index 5 and are
  // numbered from 1.
  s.Texts(4, 0, {"No.", "Username", "Nama", "Peran", "Password", "Alamat panel"}, headerId);
  for (size_t i = 0; i < credentials.size(); ++i) {
    const int row = static_cast<int>(i) + 5;
    const auto& c = credentials[i];
    s.Number(row, 0, static_cast<double>(i + 1));
    // Username and password cells use the text format, so a value made only of digits stays text.
    s.Text(row, 1, c.username, codeId);
    s.Text(row, 2, c.name);
    s.Text(row, 3, roleLabels(c.roles));
    s.Text(row, 4, c.password, codeId);
    s.Text(row, 5, panelAddress);
  }
  s.ColumnWidth(0, 0, 5);
  s.ColumnWidth(1, 1, 18);
  s.ColumnWidth(2, 2, 30);
  s.ColumnWidth(3, 3, 22);
  s.ColumnWidth(4, 4, 14);
  s.ColumnWidth(5, 5, 40);
  // Keeps the heading, the warning and the table header in view while scrolling through the rows
  // below index 5.
  s.Freeze(5, 0);

  sheet::Sheet& p = wb.AddSheet("Petunjuk");
  p.ColumnWidth(0, 0, 140);
  p.Text(0, 0, "Cara masuk ke panel TAVI CBT", titleId);
  const std::vector<std::string> lines = {
      "1. Buka alamat panel (kolom \"Alamat panel\") di browser komputer atau HP.",
      "2. Masuk dengan username dan password pada baris namamu. Huruf besar/kecil username diabaikan; password peka "
      "huruf besar/kecil (isinya huruf kecil dan angka).",
      "3. Menu yang tampil mengikuti peranmu: Admin (ujian, siswa, ruang, akun staf, nilai), Guru (bank soal, paket "
      "soal, koreksi esai), Proktor (mengawas ruang).",
      "4. Password ini dibuat otomatis dan belum bisa kamu ganti sendiri. Jika lupa, atau passwordnya terbaca orang "
      "lain, minta admin me-reset (Admin → Akun staf → Reset password).",
      "5. Satu akun hanya perlu satu orang. Jangan meminjamkan akun: semua tindakan tercatat atas nama akun di audit "
      "log.",
  };
  // Instruction lines start at row index 2, leaving one empty row under the title.
  for (size_t i = 0; i < lines.size(); ++i) p.Text(static_cast<int>(i) + 2, 0, lines[i]);
  wb.Activate(s);
  return wb.Bytes();
}

}  // namespace tavi::roster
