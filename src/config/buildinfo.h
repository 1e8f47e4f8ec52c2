// What the program knows about its own build: version, revision, build time, compiler and
// platform. Shown in the version line and sent by the settings and health endpoints.
#pragma once

#include <string>

#include "base/json.h"

namespace tavi::buildinfo {

struct Info {
  std::string Version;    // "v1.0.0"
  std::string Commit;     // short revision, "-dirty" appended for a modified tree; may be empty
  std::string Date;       // build time, RFC 3339 in UTC; may be empty
  std::string Toolchain;  // the compiler that built the program, "gcc 12.2.0"
  std::string Platform;   // "linux/amd64"
};

// The values fixed when this program was built.
Info Get();

// "TAVI CBT v1.0.0 (commit abc1234, build 2026-..Z, gcc 12.2.0, linux/amd64)"; an empty commit or
// date prints as "tidak diketahui".
std::string String(const Info& info);

// Writes `info` as one JSON object with the keys "version", "commit", "date", "go", "platform".
void WriteJson(JsonWriter& w, const Info& info);

}  // namespace tavi::buildinfo
