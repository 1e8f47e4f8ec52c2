// What differs between operating systems. The rest of the program asks only these questions and
// never looks at the system itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavi::platform {

// The kind of drive a folder lives on, as far as it matters for keeping a SQLite database there.
enum class Drive {
  None,       // a local fixed disk, or nothing we can tell
  Network,    // a network share: file locks are unreliable, the database may be damaged
  Removable,  // a flash disk or other removable medium: it may be pulled out during an exam
};

// Classifies the drive of `path` (an absolute path; the folder need not exist yet, its nearest
// existing parent is asked instead). Anything the system cannot tell us is Drive::None.
Drive DriveKind(const std::string& path);

// Whether this process is the only one attached to its console window, which means it was
// started by double-clicking and its window vanishes the moment it exits. Always false where
// programs are started from a shell.
bool ConsoleIsOwnedByUs();

// One line of /proc/self/mountinfo, as much of it as the drive question needs.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;  // unescaped ("\040" is a space)
  std::string fsType;      // "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;      // "/dev/sdb1", "server:/export", "//server/share", ...
};

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The entry whose mount point contains `path` most closely (the last such entry when a mount
// point is mounted over), or nullptr.
const MountEntry* MountFor(const std::vector<MountEntry>& mounts, std::string_view path);

// Lowers the scheduling priority of the calling thread (only that thread), so that bulk work
// such as hashing thousands of passwords yields to request handling. Cannot be undone by the
// thread itself: call it on a thread made for the work.
void LowerThreadPriority();

// Whether a file system type names a network file system ("nfs4", "cifs", "fuse.sshfs", ...).
bool IsNetworkFsType(std::string_view fsType);

}  // namespace tavi::platform
