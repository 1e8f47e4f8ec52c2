// The sub-commands that this version does not carry yet. Each says so plainly and fails, so that
// a script calling one of them does not mistake silence for success.
#include "config/fatal.h"
#include "base/text.h"
#include "main/commands.h"

namespace tavi {

namespace {

[[noreturn]] void notAvailable(std::string_view command) {
  Fatalf(1, "perintah {} belum tersedia di versi ini", text::Quote(command));
}

}  // namespace

int runSeed(std::span<const std::string>) { notAvailable("seed"); }

}  // namespace tavi
