// The life of the server process, step by step: configuration, log, the data folder's lock,
// database, time zone, listen, run file, HTTP handler, background jobs, and the orderly shutdown.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "auth/password.h"
#include "backup/backup.h"
#include "base/clock.h"
#include "base/embed.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "config/buildinfo.h"
#include "config/config.h"
#include "config/fatal.h"
#include "db/db.h"
#include "exam/finish.h"
#include "exam/rooms.h"
#include "grading/grading.h"
#include "http/server.h"
#include "main/commands.h"
#include "question/media.h"
#include "server/server.h"
#include "sheet/write.h"
#include "system/datalock.h"
#include "system/jobs.h"
#include "system/logfile.h"
#include "system/runfile.h"
#include "system/settings.h"

namespace tavi {

namespace {

// The first lines of every start: which program, and where its settings came from.
void logConfig(const config::Config& cfg) {
  log::Line(buildinfo::String(buildinfo::Get()));
  log::Printf("konfigurasi: alamat {} ({}), folder data {} ({})", cfg.Addr, cfg.Source.at("addr"), cfg.DataDir,
              cfg.Source.at("data"));
  if (std::string warning = config::DataDirWarning(cfg.DataDir); !warning.empty()) {
    log::Printf("PERINGATAN: {}", warning);
  }
}

// Ctrl+C and the termination signal are taken by the main thread alone, with sigwait: every
// thread started after this inherits the blocked mask, so no signal lands in a worker.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The refusal when another server owns the data folder. Its run file is left as it is.
[[noreturn]] void refuseDataDirInUse(const config::Config& cfg) {
  std::string where;
  if (auto info = system::ReadRunFile(cfg.DataDir)) {
    where = fmt::format(" (di {}, proses {})", info->addr, info->pid);
  }
  Fatalf(1,
         "folder data {} sedang dipakai server TAVI CBT lain{}. Satu folder data hanya boleh dipakai satu server: "
         "hentikan server itu dulu, atau pakai folder data lain dengan -data.",
         text::Quote(cfg.DataDir), where);
}

}  // namespace

int RunServer(std::span<const std::string> args, const ServerRun& run) {
  const sigset_t stopSignals = blockStopSignals();

  auto cfg = config::Load(args, config::ProcessEnv, config::WriteStdout);
  if (!cfg) {
    if (Is(cfg.error(), config::ErrHelpShown)) return 0;
    Fatalf(2, "Konfigurasi salah: {}", cfg.error().text());
  }

  std::FILE* logFile = nullptr;
  if (run.logToFile) {
    logFile = system::OpenLogFile(cfg->DataDir);
    if (logFile != nullptr) log::SetOutput(logFile);
  }

  logConfig(*cfg);

  // One server per data folder, for the server's whole life: checked before the database or the
  // run file is touched.
  auto lock = system::DataDirLock::Acquire(cfg->DataDir);
  if (!lock) {
    if (Is(lock.error(), system::ErrDataDirInUse)) refuseDataDirInUse(*cfg);
    Fatalf(1, "gagal mengunci folder data: {}", lock.error().text());
  }

  const std::string dbPath = (std::filesystem::path(cfg->DataDir) / "tavi.db").string();
  auto opened = db::DB::Open(dbPath);
  if (!opened) Fatalf(1, "gagal membuka database: {}", opened.error().text());
  std::unique_ptr<db::DB> db = std::move(*opened);
  log::Printf("database siap: {}", dbPath);

  if (auto s = system::LoadZone(*db); !s) log::Printf("zona waktu sekolah tidak terbaca: {}", s.error().text());
  // The dummy hashes that make an unknown account cost as much as a wrong password.
  auth::PrepareDummyHashes();

  // A server killed in the middle of an upload leaves its temporary file; with the folder locked
  // and nothing listening yet, no upload can be under way.
  auto leftovers = question::RemoveLeftoverUploads((std::filesystem::path(cfg->DataDir) / "media").string());
  if (!leftovers) log::Printf("gagal menghapus sisa unggahan gambar: {}", leftovers.error().text());
  if (leftovers && *leftovers > 0) log::Printf("{} sisa unggahan gambar yang terputus dihapus", *leftovers);
  // Workbooks are written through private folders here; a crash mid-write leaves one behind.
  sheet::SetScratchFolder(std::filesystem::path(cfg->DataDir) / "tmp");

  // Half-written archives of a crashed backup, and the work folder of a crashed restore. A
  // command-line backup may be running beside us, so only the backup leftovers older than an hour.
  auto backupLeftovers = backup::RemoveLeftovers(cfg->DataDir, NowMillis());
  if (!backupLeftovers) log::Printf("gagal menghapus sisa backup yang terputus: {}", backupLeftovers.error().text());
  if (backupLeftovers && *backupLeftovers > 0) {
    log::Printf("{} sisa backup yang terputus dihapus", *backupLeftovers);
  }

  // Every phone keeps a connection open: the usual limit of 1,024 files would turn a school away.
  log::Printf("batas file terbuka: {}", http::Server::RaiseOpenFileLimit());

  server::Server handler(*db, cfg->DataDir, tavi_embedded_web());
  http::ServerOptions engineOptions = handler.EngineOptions();
  // A school whose proxy or NAT puts more devices behind one address than the default allows
  // raises it here (read at start).
  if (auto cap = system::GetSetting(*db, "max_connections_per_address"); cap && !cap->empty()) {
    long long n = 0;
    if (text::ParseInt(*cap, n) && n > 0) {
      engineOptions.maxConnsPerAddress = static_cast<size_t>(n);
    } else {
      log::Printf("PERINGATAN: pengaturan max_connections_per_address {} bukan angka positif; dipakai {}",
                  text::Quote(*cap), engineOptions.maxConnsPerAddress);
    }
  }
  log::Printf("batas koneksi per alamat: {}", engineOptions.maxConnsPerAddress);
  http::Server engine(handler.Handler(), engineOptions);
  if (auto s = engine.Listen(cfg->Addr); !s) {
    const std::string hint = system::ListenHint(s.error().text(), cfg->Addr);
    (void)db->Close();
    if (!hint.empty()) Fatalf(1, "gagal membuka {}: {}\n{}", cfg->Addr, s.error().text(), hint);
    Fatalf(1, "gagal membuka {}: {}", cfg->Addr, s.error().text());
  }

  if (auto s = system::WriteRunFile(cfg->DataDir, cfg->Addr, NowMillis()); !s) {
    log::Printf("PERINGATAN: file penanda {} tidak bisa ditulis: {}", system::RunFileName, s.error().text());
  }

  std::thread serving([&] {
    const std::string url = config::URL(cfg->Addr);
    log::Printf("TAVI CBT berjalan di {}", url);
    if (auto needs = system::NeedsSetup(*db); needs && *needs) {
      log::Printf("Database masih kosong: buka {} di browser untuk setup awal (membuat akun admin).", url);
      // Opening a browser is for a window started by double-click; a Linux console never is.
    }
    auto s = engine.Serve();
    if (!s && !Is(s.error(), http::ErrServerClosed)) Fatalf(1, "server berhenti: {}", s.error().text());
  });

  system::BackgroundJobs jobs;
  db::DB& database = *db;
  // Closing overdue attempts comes first: a student whose time is up is graded before anything else.
  jobs.Add(exam::CloseExpiredJob(database));
  jobs.Add(system::Job{[&database](int64_t now) { return exam::RotateDueTokens(database, now); },
                       "token {} ruang dirotasi otomatis", "gagal merotasi token ruang: {}"});
  jobs.Add(system::Job{[&database](int64_t now) { return exam::CloseFinishedRooms(database, now); },
                       "{} ruang ditutup otomatis (sesi terakhir hari ini sudah berakhir)",
                       "gagal menutup ruang yang sesinya sudah berakhir: {}"});
  jobs.Add(grading::RegradeQueueJob(database));
  jobs.SetBackup([&database, dataDir = cfg->DataDir](int64_t now,
                                                      const std::atomic<bool>& cancel) -> Result<system::BackupOutcome> {
    auto made = backup::RunScheduledBackup(database, dataDir, now, &cancel);
    if (!made) return Fail(made.error());
    if (!made->has_value()) return system::BackupOutcome{};
    return system::BackupOutcome{(*made)->name, (*made)->size};
  });
  jobs.Start();

  int sig = 0;
  sigwait(&stopSignals, &sig);

  log::Line("mematikan server...");
  // Event streams end first, then running requests get up to 10 seconds; Shutdown returns only
  // when no handler runs any more.
  if (auto s = engine.Shutdown(std::chrono::seconds(10)); !s) {
    log::Printf("gagal mematikan server dengan rapi: {}", s.error().text());
  }
  serving.join();
  // The job loop (and a running backup) end before the database they use is closed.
  jobs.Stop();
  if (auto s = db->Close(); !s) log::Printf("gagal menutup database: {}", s.error().text());
  if (auto s = system::RemoveRunFile(cfg->DataDir); !s) {
    log::Printf("gagal menghapus file penanda {}: {}", system::RunFileName, s.error().text());
  }
  log::Line("server berhenti");
  if (logFile != nullptr) {
    log::SetOutput(nullptr);
    std::fclose(logFile);
  }
  return 0;
}

}  // namespace tavi
