// The run file tavi.run in the data folder tells other invocations of the program (restore, a
// second server) where a server is running. It is written after the server listens and removed at
// a clean shutdown; a crashed server leaves it behind, and runningServer then finds it stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tavi::system {

inline constexpr const char* RunFileName = "tavi.run";

struct RunInfo {
  int64_t pid = 0;
  std::string addr;
  int64_t startedAt = 0;  // Unix milliseconds
};

// Writes {"pid","addr","started_at"} to tavi.run.tmp (mode 0644) and renames it to tavi.run, so
// a reader never sees half a file.
Status WriteRunFile(const std::string& dataDir, const std::string& addr, int64_t now);
// Removes tavi.run; a missing file is no error.
Status RemoveRunFile(const std::string& dataDir);
// The recorded run, or nullopt when the file is missing, unreadable, not JSON or has no "addr".
std::optional<RunInfo> ReadRunFile(const std::string& dataDir);

// Whether a server answers GET /api/health with 200 on `addr` within 1.5 seconds: through the
// local URL, or at the named host when the address names one other than 0.0.0.0 and ::.
bool ServerRunning(const std::string& addr);

struct Running {
  std::string description;
  bool running = false;
};
// Whether a server uses the data folder: one answering on `addr`, or one at the address recorded
// in tavi.run. A stale run file is reported once on standard output ("Catatan: ...").
Running RunningServer(const std::string& dataDir, const std::string& addr);

// Advice for a failed listen: the port is taken, or the port needs a permission; empty otherwise.
std::string ListenHint(const std::string& errorText, const std::string& addr);

}  // namespace tavi::system
