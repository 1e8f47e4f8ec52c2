// tavi backup and tavi restore: a backup from the command line (also while the server runs, and
// before an update), and a restore while no server uses the data folder.
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/core.h>

#include "backup/backup.h"
#include "backup/restore.h"
#include "base/clock.h"
#include "base/text.h"
#include "config/config.h"
#include "config/fatal.h"
#include "config/flag.h"
#include "config/zone.h"
#include "db/db.h"
#include "main/commands.h"
#include "system/runfile.h"

namespace fs = std::filesystem;

namespace tavi {

namespace {

// Makes the school's zone current from the database at `dbPath` (backup names and the aside
// folder carry the school's wall clock). The database is only read, never migrated.
void loadZoneFrom(const std::string& dbPath) {
  std::error_code ec;
  // A missing database file, or one whose existence cannot be checked, returns at once: nothing is
  // opened and the zone stays as it was.
  if (!fs::exists(dbPath, ec)) return;
  auto conn = db::Conn::OpenStandalone(dbPath);
  if (!conn) Fatalf(1, "gagal membuka database: {}", conn.error().text());
  // The zone changes only when the query succeeds and finds a row; a failed query or a missing
  // setting keeps the current zone without a message.
  auto name = (*conn)->QueryText("SELECT value FROM app_settings WHERE key = 'school_zone'");
  if (name && *name) zone::Set(**name);
}

// Drops the milliseconds toward zero before formatting in the process's local time; for example
// 1700000000999 becomes second 1700000000 and prints as "YYYY-MM-DD HH:MM:SS".
std::string localTime(int64_t unixMillis) {
  const time_t t = static_cast<time_t>(unixMillis / 1000);
  struct tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

// Checks the kind, loads the zone, writes the archive through backup::CreateBackup and prints
// where it landed; any failure ends the process through Fatalf with exit code 1.
int runBackup(std::span<const std::string> args) {
  std::string dataDir, kind;
  flag::FlagSet fs("tavi backup");
  fs.String("data", &dataDir, config::FileOrEnv(config::ProcessEnv, "TAVI_DATA", "data", "data"), "folder database");
  fs.String("kind", &kind, "manual", "jenis backup: manual atau sebelumupdate");
  fs.ParseOrExit(args);
  // The kind is checked before the data folder is read, so a mistyped kind leaves no trace behind.
  if (kind != backup::KindManual && kind != backup::KindBeforeUpdate) {
    Fatalf(1, "jenis backup harus {} atau {}", text::Quote(backup::KindManual), text::Quote(backup::KindBeforeUpdate));
  }
  // Must come before CreateBackup, since the archive's name is formed from the zone that is
  // current at that moment.
  loadZoneFrom((fs::path(dataDir) / "tavi.db").string());
  auto made = backup::CreateBackup(dataDir, kind, NowMillis());
  if (!made) Fatalf(1, "backup gagal: {}", made.error().text());
  const std::string path = (fs::path(backup::BackupDir(dataDir)) / made->name).string();
  // The size is shown in decimal megabytes: 2,345,678 bytes prints as "2.3 MB".
  fmt::print("Backup selesai: {} ({:.1f} MB)\n", path, static_cast<double>(made->size) / 1e6);
  fmt::print("Simpan juga satu salinan di luar komputer ini (flashdisk atau komputer lain).\n");
  std::fflush(stdout);
  return 0;
}

// Resolves the archive, refuses while a server answers on the address, asks for confirmation
// unless -yes is given, then restores and prints what the archive held.
int runRestore(std::span<const std::string> args) {
  std::string dataDir, addr;
  bool yes = false;
  flag::FlagSet fs("tavi restore");
  fs.String("data", &dataDir, config::FileOrEnv(config::ProcessEnv, "TAVI_DATA", "data", "data"), "folder database");
  fs.String("addr", &addr, config::FileOrEnv(config::ProcessEnv, "TAVI_ADDR", "addr", ":80"),
            "alamat server yang harus sudah dihentikan");
  fs.Bool("yes", &yes, false, "lanjut tanpa bertanya");
  fs.ParseOrExit(args);
  // Exactly one positional argument, the archive, is accepted; any other count prints the usage
  // line and returns exit code 2.
  if (fs.Args().size() != 1) {
    std::fputs("Cara pakai: tavi restore [-data folder] [-yes] file-backup.zip\n", stderr);
    return 2;
  }
  std::string archive = fs.Args().front();
  std::error_code ec;
  // A bare file name that is not found where it was typed is looked for in the data folder's
  // backup folder, so "tavi restore x.zip" works from anywhere; a name with a folder part never
  // is. When neither exists, the name stays as typed and Restore reports the error.
  if (!fs::exists(archive, ec) && fs::path(archive).filename() == fs::path(archive)) {
    const fs::path inBackups = fs::path(backup::BackupDir(dataDir)) / archive;
    if (fs::exists(inBackups, ec)) archive = inBackups.string();
  }

  // This check comes before the prompt, so the technician is never asked to confirm a restore that
  // would be refused anyway.
  if (auto r = system::RunningServer(dataDir, addr); r.running) {
    Fatalf(1, "Server masih berjalan di {}. Hentikan dulu (Ctrl+C di jendelanya, atau hentikan service-nya), lalu ulangi.",
           r.description);
  }
  if (!yes) {
    fmt::print("Data di folder {} akan DIGANTI dengan isi {}.\n", text::Quote(dataDir), text::Quote(archive));
    fmt::print("Data lama tidak dihapus: disisihkan ke folder sebelum-restore-<waktu> di dalamnya.\n");
    fmt::print("Ketik ya untuk melanjutkan: ");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    // Only "ya", in any case and with surrounding spaces, goes ahead; any other answer, including
    // an empty line at end of input, cancels with exit code 0.
    if (text::ToLower(text::TrimSpace(line)) != "ya") {
      fmt::print("Dibatalkan. Tidak ada yang diubah.\n");
      return 0;
    }
  }
  // Loaded before Restore because the name of the aside folder is formed from the school's wall
  // clock.
  loadZoneFrom((fs::path(dataDir) / "tavi.db").string());
  auto r = backup::Restore(archive, dataDir, NowMillis());
  if (!r) {
    if (Is(r.error(), backup::ErrServerRunning)) {
      // Not answering on the address, yet holding the folder: a server on another address.
      std::string where = "folder data " + text::Quote(dataDir);
      if (auto info = system::ReadRunFile(dataDir)) {
        where = fmt::format("{} (proses {}, tercatat di {})", info->addr, info->pid, system::RunFileName);
      }
      Fatalf(1, "Server masih berjalan di {}. Hentikan dulu (Ctrl+C di jendelanya, atau hentikan service-nya), lalu ulangi.",
             where);
    }
    Fatalf(1, "Restore gagal, data tidak diubah: {}", r.error().text());
  }
  const auto& m = r->manifest;
  // A table missing from the manifest's counts prints as 0 instead of failing.
  auto count = [&](const char* table) {
    auto it = m.counts.find(table);
    return it == m.counts.end() ? int64_t{0} : it->second;
  };
  fmt::print("Restore selesai.\n");
  fmt::print("  Backup dibuat : {} ({})\n", localTime(m.createdAt), m.kind);
  fmt::print("  Isi           : {} siswa, {} soal, {} attempt, {} jawaban, {} gambar\n", count("students"),
             count("questions"), count("attempts"), count("answer_log"), m.mediaFiles);
  fmt::print("  Data lama     : {} (hapus sendiri jika sudah tidak perlu)\n", r->asideDir);
  fmt::print("Jalankan TAVI lagi seperti biasa.\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi
