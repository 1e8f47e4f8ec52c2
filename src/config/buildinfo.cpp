/*
 * Builds the program's description of itself from three strings stamped in by the build plus
 * compiler and platform facts read from predefined macros, then renders it either as one version
 * line or as a JSON object. Get gathers everything into an Info, and String and WriteJson only
 * read it.
 */
#include "config/buildinfo.h"

#include <fmt/core.h>

// Written by the build (cmake/StampBuildInfo.cmake) into the generated source of this library.
namespace tavi::buildinfo::stamped {
extern const char kVersion[];
extern const char kCommit[];
extern const char kDate[];
}  // namespace tavi::buildinfo::stamped

namespace tavi::buildinfo {

namespace {

// Reports whichever compiler compiled this file. Clang is tested first because clang also defines
// __GNUC__ and would otherwise be reported as gcc.
std::string toolchain() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// Both this and kArch are fixed at compile time, so a binary reports the system it was built for,
// not the one it runs on.
constexpr const char* kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

// Only String uses this. WriteJson writes an empty commit or date as an empty string.
std::string orUnknown(const std::string& s) { return s.empty() ? "tidak diketahui" : s; }

}  // namespace

Info Get() {
  return Info{stamped::kVersion, stamped::kCommit, stamped::kDate, toolchain(), fmt::format("{}/{}", kOS, kArch)};
}

std::string String(const Info& info) {
  return fmt::format("TAVI CBT {} (commit {}, build {}, {}, {})", info.Version, orUnknown(info.Commit),
                     orUnknown(info.Date), info.Toolchain, info.Platform);
}

void WriteJson(JsonWriter& w, const Info& info) {
  w.beginObject()
      .field("version", info.Version)
      .field("commit", info.Commit)
      .field("date", info.Date)
      .field("go", info.Toolchain)
      .field("platform", info.Platform)
      .endObject();
}

}  // namespace tavi::buildinfo
