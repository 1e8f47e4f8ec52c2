// The life of the server process, step by step: configuration, log, database, time zone, listen,
// run file, HTTP handler, background jobs, and the orderly shutdown.
#include "base/error.h"
#include "base/log.h"
#include "config/buildinfo.h"
#include "config/config.h"
#include "config/fatal.h"
#include "main/commands.h"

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

}  // namespace

int RunServer(std::span<const std::string> args, const ServerRun& run) {
  auto cfg = config::Load(args, config::ProcessEnv, config::WriteStdout);
  if (!cfg) {
    if (Is(cfg.error(), config::ErrHelpShown)) return 0;
    Fatalf(2, "Konfigurasi salah: {}", cfg.error().text());
  }

  // run.logToFile: the service runner's log goes to tavi.log here, before anything is logged.
  (void)run;

  logConfig(*cfg);

  // Next: open the database, load the school time zone, listen, write the run file, build the
  // HTTP handler, serve, start the background jobs and wait for the stop signal.
  log::Line("server belum bisa dijalankan: bagian database dan HTTP belum tersedia di versi ini");
  return 1;
}

}  // namespace tavi
