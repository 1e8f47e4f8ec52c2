// The log file tavi.log in the data folder, for a server that runs without a console.
#pragma once

#include <cstdio>
#include <string>

namespace tavi::system {

// Files larger than this are set aside at start.
inline constexpr long long LogRotateBytes = 10LL * 1024 * 1024;

// Opens tavi.log for appending (mode 0644), creating the data folder first. A file larger than
// 10 MiB is first renamed to tavi.log.1, replacing an older one: there is never more than one old
// file. nullptr when the file cannot be opened (the log then stays on the console).
std::FILE* OpenLogFile(const std::string& dataDir);

}  // namespace tavi::system
