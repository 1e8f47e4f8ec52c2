// tavi token: gives one room a fresh token from the command line, for a proctor without the
// panel at hand.
#include <cstdio>
#include <filesystem>

#include <fmt/core.h>

#include "base/clock.h"
#include "config/config.h"
#include "config/fatal.h"
#include "config/flag.h"
#include "db/db.h"
#include "exam/rooms.h"
#include "main/commands.h"

namespace tavi {

int runToken(std::span<const std::string> args) {
  std::string dataDir, room;
  flag::FlagSet fs("tavi token");
  fs.String("data", &dataDir, config::FileOrEnv(config::ProcessEnv, "TAVI_DATA", "data", "data"), "folder database");
  fs.String("room", &room, "Ruang 1", "nama ruang");
  fs.ParseOrExit(args);

  auto opened = db::DB::Open((std::filesystem::path(dataDir) / "tavi.db").string());
  if (!opened) Fatalf(1, "gagal membuka database: {}", opened.error().text());
  std::unique_ptr<db::DB> db = std::move(*opened);
  auto token = exam::RotateRoomToken(*db, room, NowMillis());
  if (!token) {
    (void)db->Close();
    Fatalf(1, "gagal membuat token: {}", token.error().text());
  }
  (void)db->Close();
  fmt::print("Token {}: {}\n", room, *token);
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi
