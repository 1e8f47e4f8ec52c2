// The Linux answers. A data folder on NFS/SMB is found by the file system's magic number and, for
// types the kernel reports under a generic number (FUSE), by the mount table; a removable medium
// by the "removable" attribute that the kernel publishes for the block device behind the mount.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/platform.h"

namespace tavi::platform {

namespace {

namespace fs = std::filesystem;

// Magic numbers of network file systems as statfs reports them (linux/magic.h and the file
// systems' own headers).
constexpr long kNetworkMagics[] = {
    0x6969,              // NFS
    0x517B,              // SMB
    0xFF534D42L,         // CIFS
    0xFE534D42L,         // SMB2/3
    0x5346414FL,         // AFS (OpenAFS)
    0x6B414653L,         // AFS (kAFS)
    0x73757245L,         // Coda
    0x564C,              // NCP
    0x00C36400L,         // Ceph
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The nearest folder of `path` (itself or a parent) that exists, with symbolic links resolved,
// because the mount table lists canonical paths.
std::string existingCanonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::path(path).lexically_normal();
  while (!p.empty()) {
    if (fs::exists(p, ec)) {
      fs::path c = fs::canonical(p, ec);
      return ec ? p.string() : c.string();
    }
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  return "/";
}

bool blockDeviceRemovable(dev_t dev) {
  const std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string flag = readFile(base + "/removable");
  if (flag.empty()) {
    // A partition has no attribute of its own; the whole disk it belongs to is its parent folder.
    std::error_code ec;
    fs::path real = fs::canonical(base, ec);
    if (ec) return false;
    flag = readFile((real.parent_path() / "removable").string());
  }
  return !flag.empty() && flag[0] == '1';
}

}  // namespace

Drive DriveKind(const std::string& path) {
  const std::string dir = existingCanonical(path);

  struct statfs sfs {};
  if (statfs(dir.c_str(), &sfs) == 0) {
    for (long magic : kNetworkMagics) {
      if (static_cast<unsigned long>(sfs.f_type) == static_cast<unsigned long>(magic)) return Drive::Network;
    }
  }

  const std::vector<MountEntry> mounts = ParseMountInfo(readFile("/proc/self/mountinfo"));
  const MountEntry* mount = MountFor(mounts, dir);
  if (mount != nullptr && IsNetworkFsType(mount->fsType)) return Drive::Network;

  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Drive::None;
  dev_t dev = st.st_dev;
  if (major(dev) == 0 && mount != nullptr && mount->source.starts_with("/dev/")) {
    // File systems such as btrfs give their files an anonymous device number; the mount's source
    // names the real block device.
    struct stat src {};
    if (stat(mount->source.c_str(), &src) != 0 || !S_ISBLK(src.st_mode)) return Drive::None;
    dev = src.st_rdev;
  }
  if (major(dev) == 0) return Drive::None;
  return blockDeviceRemovable(dev) ? Drive::Removable : Drive::None;
}

// Programs on Linux are started from a shell or a service manager; no window closes behind them.
bool ConsoleIsOwnedByUs() { return false; }

// On Linux a nice value belongs to a thread (its id as the "process" of setpriority).
void LowerThreadPriority() { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); }

}  // namespace tavi::platform
