// tavi token: gives one room a fresh token from the command line, for a proctor without the
// panel at hand.
#include "base/text.h"
#include "config/config.h"
#include "config/fatal.h"
#include "config/flag.h"
#include "main/commands.h"

namespace tavi {

int runToken(std::span<const std::string> args) {
  std::string dataDir, room;
  flag::FlagSet fs("tavi token");
  fs.String("data", &dataDir, config::FileOrEnv(config::ProcessEnv, "TAVI_DATA", "data", "data"), "folder database");
  fs.String("room", &room, "Ruang 1", "nama ruang");
  fs.ParseOrExit(args);

  // Opening tavi.db in the data folder and rotating the room's token arrive with the room
  // tokens; until then the command fails plainly.
  Fatalf(1, "perintah {} belum tersedia di versi ini", text::Quote("token"));
}

}  // namespace tavi
