// tavi seed: fills a database with sample data so that a school can try the system at once.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/text.h"
#include "config/config.h"
#include "config/fatal.h"
#include "config/flag.h"
#include "db/db.h"
#include "main/commands.h"
#include "seed/seed.h"
#include "system/settings.h"

namespace tavi {

namespace {

// "username / password", or a note that the account existed and its earlier password applies.
std::string staffLogin(const seed::StaffLogin& s) {
  // An empty password is the sign that the account already existed, so no new password is printed
  // for it.
  if (s.password.empty()) return s.username + " / (sudah ada, password lama tetap berlaku)";
  return s.username + " / " + s.password;
}

}  // namespace

// Checks the options, opens (and creates if needed) the data folder's database, seeds it,
// optionally adds the makeup scenario, then prints the row counts and logins; any failure ends the
// process through Fatalf.
int runSeed(std::span<const std::string> args) {
  std::string dataDir;
  long long students = 500;
  bool makeup = false;
  flag::FlagSet fs("tavi seed");
  fs.String("data", &dataDir, config::FileOrEnv(config::ProcessEnv, "TAVI_DATA", "data", "data"), "folder database");
  fs.Int("students", &students, 500, "jumlah siswa contoh (maks. 9999)");
  fs.Bool("susulan", &makeup, false,
          "tambah skenario ujian susulan: 4 ujian PAS kemarin (IX-1, IX-2) dengan beberapa siswa tidak hadir");
  fs.ParseOrExit(args);
  // The range is checked before the folder or the database is touched.
  if (students < 1 || students > seed::MaxStudents) Fatalf(1, "-students harus antara 1 dan 9999");
  // The makeup scenario needs a minimum number of students, and this is checked before any data is
  // written.
  if (makeup && students < seed::MakeupMinStudents) {
    Fatalf(1, "-susulan butuh minimal 40 siswa (nomor 20260003–20260033 dipakai skenario)");
  }

  std::error_code ec;
  // A failure to create the folder is not reported here; the Open that follows reports it.
  std::filesystem::create_directories(dataDir, ec);
  auto opened = db::DB::Open((std::filesystem::path(dataDir) / "tavi.db").string());
  if (!opened) Fatalf(1, "gagal membuka database: {}", opened.error().text());
  std::unique_ptr<db::DB> db = std::move(*opened);
  // Unlike the server, which only logs an unreadable zone, seeding stops when the zone cannot be
  // loaded.
  if (auto s = system::LoadZone(*db); !s) Fatalf(1, "gagal membuka database: {}", s.error().text());

  fmt::print("PERINGATAN: data contoh memakai password yang mudah ditebak. Jangan dipakai untuk ujian sungguhan.\n");
  std::fflush(stdout);
  // The steady clock is used, so the printed time covers Run, Makeup and Summary and is not
  // affected by changes to the wall clock.
  const auto began = std::chrono::steady_clock::now();
  auto ran = seed::Run(*db, dataDir, static_cast<int>(students), NowMillis());
  if (!ran) Fatalf(1, "seed gagal: {}", ran.error().text());
  std::vector<seed::MakeupAbsence> absences;
  if (makeup) {
    auto made = seed::Makeup(*db, NowMillis());
    if (!made) Fatalf(1, "skenario susulan gagal: {}", made.error().text());
    absences = std::move(*made);
  }
  auto counts = seed::Summary(*db);
  if (!counts) Fatalf(1, "gagal menghitung data: {}", counts.error().text());
  (void)db->Close();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  fmt::print("Seed selesai dalam {:.1f} detik. Isi database sekarang:\n", seconds);
  for (const auto& c : *counts) fmt::print("  {:<15} {:>5} baris\n", c.table, c.rows);
  fmt::print("\nLogin siswa : lihat {}\n", ran->csvPath);
  // Reads the first three staff entries in the order admin, guru, proktor.
  fmt::print("Login staf   : {} (admin), {} (guru), {} (proktor)\n", staffLogin(ran->staff[0]), staffLogin(ran->staff[1]),
             staffLogin(ran->staff[2]));
  if (makeup) {
    fmt::print("\nSkenario susulan (grup {}, ujian kemarin; ujian contoh 7 hari ditutup):\n", text::Quote(seed::MakeupGroup));
    for (const auto& a : absences) {
      std::string missed;
      // Joins the missed exams with ", ": for example {"A", "B"} becomes "A, B".
      for (const auto& e : a.exams) missed += (missed.empty() ? "" : ", ") + e;
      fmt::print("  {}  {:<16} {:<5} password {:<8} belum: {}\n", a.participantNo, a.name, a.className, a.password, missed);
    }
    fmt::print("Coba: panel → Ujian → Ujian susulan → tambah ujian PAS; Token ruang → buka Ruang 1; login siswa di atas.\n");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi
