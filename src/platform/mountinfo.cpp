/*
 * Parses the kernel's mountinfo text into MountEntry records, finds the entry that holds a given
 * path, and tells whether a file system type is a network one. ParseMountInfo splits each line on
 * spaces and locates the "-" separator that follows the variable optional fields, keeping the
 * device numbers, mount point, type and source. MountFor then picks the longest containing mount
 * point over that list, and IsNetworkFsType compares a type against a fixed table.
 */
#include "base/text.h"
#include "platform/platform.h"

namespace tavi::platform {

namespace {

// Mount points and sources escape space, tab, newline and backslash as three octal digits.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // The check i + 3 < size guarantees that all three digits exist. For example "a\040b" becomes
    // 'a', 4*8 = 32 (a space), 'b'. A backslash without three octal digits after it is copied as
    // it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool parseUnsigned(std::string_view s, unsigned& out) {
  long long v = 0;
  // Going through long long lets negative values and values above 0xFFFFFFFF be rejected instead
  // of wrapping into the unsigned.
  if (!text::ParseInt(s, v) || v < 0 || v > 0xFFFFFFFFLL) return false;
  out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (std::string_view line : text::Split(text, "\n")) {
    // id parent major:minor root mountpoint options [optional fields...] - fstype source superopts
    std::vector<std::string_view> f;
    size_t start = 0;
    // Running to i == size flushes the last field. The i > start test drops the empty fields that
    // repeated spaces would make.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ' ') {
        if (i > start) f.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    // The first six fields are fixed, so the search for the separator starts at index 6. A line
    // with no "-", or with nothing after it, is skipped.
    if (f.size() < 7) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    MountEntry e;
    std::string_view dev = f[2];
    size_t colon = dev.find(':');
    // "8:1" gives major 8 and minor 1. A field with no colon or with a non-numeric part drops the
    // whole line.
    if (colon == std::string_view::npos || !parseUnsigned(dev.substr(0, colon), e.major) ||
        !parseUnsigned(dev.substr(colon + 1), e.minor)) {
      continue;
    }
    e.mountPoint = unescapeOctal(f[4]);
    e.fsType = std::string(f[dash + 1]);
    // The source field may be absent, and then it stays empty.
    if (dash + 2 < f.size()) e.source = unescapeOctal(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

const MountEntry* MountFor(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    std::string_view mp = m.mountPoint;
    bool contains;
    // "/" contains every absolute path, so it is only the fallback: any longer matching mount
    // point replaces it.
    if (mp == "/") {
      contains = !path.empty() && path[0] == '/';
    } else {
      // "/mnt/a" contains "/mnt/a" and "/mnt/a/x", never "/mnt/ab".
      contains = text::HasPrefix(path, mp) && (path.size() == mp.size() || path[mp.size()] == '/');
    }
    // Later lines are mounted later: on an equal mount point the last one is what is visible.
    if (contains && (best == nullptr || mp.size() >= best->mountPoint.size())) best = &m;
  }
  return best;
}

bool IsNetworkFsType(std::string_view fsType) {
  static constexpr std::string_view kNetwork[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "afs", "coda", "ncpfs", "ceph", "glusterfs",
      "fuse.sshfs", "fuse.glusterfs", "fuse.ceph",
  };
  for (std::string_view n : kNetwork) {
    if (fsType == n) return true;
  }
  return false;
}

}  // namespace tavi::platform
