/*
 * Tests parsing of mountinfo text, finding the mount that holds a path, the network filesystem
 * check, and what a fresh local temporary folder and the test process report. ParseMountInfo's
 * entries feed MountFor, which these cases expect to match whole path names and to prefer the
 * later of two mounts on one point.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavi::platform {
namespace {

TEST(Platform, MountOfAPath) {
  // The last line is malformed, yet five entries are expected: a line that does not parse is
  // dropped without failing the rest. The "\040" escape in a mount point must come back as a
  // space.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /mnt/share rw,relatime shared:5 - nfs4 server:/export rw,vers=4.2\n"
      "31 22 8:17 / /media/usb\\040stick rw,nosuid - vfat /dev/sdb1 rw\n"
      "32 22 0:41 / /mnt/a rw - tmpfs tmpfs rw\n"
      "33 32 0:42 / /mnt/a rw master:3 - cifs //srv/share rw\n"
      "rusak\n";
  const auto mounts = ParseMountInfo(mountinfo);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[2].mountPoint, "/media/usb stick");
  EXPECT_EQ(mounts[2].major, 8u);
  EXPECT_EQ(mounts[2].minor, 17u);
  EXPECT_EQ(mounts[2].source, "/dev/sdb1");

  const std::pair<std::string, std::string> cases[] = {
      {"/mnt/share/tavi/data", "nfs4"},
      {"/mnt/share", "nfs4"},
      {"/mnt/sharex/data", "ext4"},  // a mount point contains whole names only
      {"/media/usb stick/data", "vfat"},
      {"/mnt/a/data", "cifs"},  // the later of two mounts on one point is the visible one
      {"/", "ext4"},
  };
  // Each path must find a mount; "/" and "/mnt/sharex/data" have nothing closer, so they fall back
  // to the root ext4 entry.
  for (const auto& [path, fsType] : cases) {
    const MountEntry* m = MountFor(mounts, path);
    ASSERT_NE(m, nullptr) << path;
    EXPECT_EQ(m->fsType, fsType) << path;
  }
  EXPECT_TRUE(IsNetworkFsType("nfs4"));
  EXPECT_TRUE(IsNetworkFsType("cifs"));
  // A FUSE type counts as network when its subtype is, as with sshfs.
  EXPECT_TRUE(IsNetworkFsType("fuse.sshfs"));
  EXPECT_FALSE(IsNetworkFsType("ext4"));
  EXPECT_FALSE(IsNetworkFsType("vfat"));
}

TEST(Platform, LocalFolderAndConsole) {
  testing::TempDir dir;
  // A temporary folder is expected to report Drive::None, and a test process is not expected to
  // own the console.
  EXPECT_EQ(DriveKind(dir.str()), Drive::None);
  EXPECT_FALSE(ConsoleIsOwnedByUs());
}

}  // namespace
}  // namespace tavi::platform
