/*
 * Checks what unmounting does to mounts, keyring and log. Most tests mount through the fixture or
 * set up a real tmpfs, reset the recorded calls, unmount, and then compare the recorded unmount
 * calls, log lines and keyring lookups. The tests with a tmpfs look at the kernel's own state as
 * well, since there a recorded call alone would not show what happened to the mount.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "interpose.h"
#include "libnamespaces.h"
#include "storage_fixture.h"
#include "zv_test_support.h"

namespace ecrtest {
namespace {


int systemLog(char priority, const std::string &text)
{
    return zvtest::countLog("system", priority, "eCryptfs", text);
}

bool isMountPoint(const std::string &path)
{
    // A mounted file system has another device number than the directory above it. A path that
    // cannot be examined counts as not mounted, and a bind mount within one file system would not
    // be noticed.
    struct stat self{}, parent{};
    if (stat(path.c_str(), &self) != 0 || stat((path + "/..").c_str(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev;
}

using UnmountTest = StorageTest;

TEST_F(UnmountTest, UnmountRemovesMountsAndKeyring)
{
    ASSERT_EQ(mountPrimary(), 0);
    ASSERT_GT(findKey("keyring", keyringName(), kUserKeyring), 0);
    // From here the recorded calls and the log belong to the unmount alone, which the exact counts
    // below depend on.
    resetInterposer();
    zvtest::clearLog();
    EXPECT_EQ(ecryptfs_unmount(kUser), 0);
    ASSERT_EQ(unmountCalls().size(), 2u);
    EXPECT_EQ(unmountCalls()[0].target, userPath());
    EXPECT_EQ(unmountCalls()[1].target, mediaPath());
    for (const UnmountCall &call : unmountCalls())
        EXPECT_NE(call.flags & UMOUNT_NOFOLLOW, 0);
    EXPECT_TRUE(zvtest::readLog().empty());
    EXPECT_LT(findKey("keyring", keyringName(), kUserKeyring), 0);
}

TEST_F(UnmountTest, NothingMountedStillSucceedsWithItsMessages)
{
    // Only the user path is created, so the two failures differ: EINVAL for a directory that is no
    // mount point, ENOENT for the missing media path.
    ASSERT_EQ(mkdir(userPath().c_str(), 0771), 0);
    EXPECT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(systemLog('W', "sys/umount() failed for " + userPath() + " with errno = " +
                                 strerror(EINVAL)),
              1);
    EXPECT_EQ(systemLog('W', "sys/umount() failed for " + mediaPath() + " with errno = " +
                                 strerror(ENOENT)),
              1);
    EXPECT_EQ(systemLog('I', "attempting lazy umount of " + userPath()), 1);
    EXPECT_EQ(systemLog('I', "attempting lazy umount of " + mediaPath()), 1);
    EXPECT_EQ(systemLog('E', "findkey() returned keyring = -1"), 1);
    /* Each point: one attempt, then the lazy detach. */
    ASSERT_EQ(unmountCalls().size(), 4u);
    // Calls 0 and 1 are for the user path, 2 and 3 for the media path; call 1 is the first detach.
    EXPECT_NE(unmountCalls()[1].flags & MNT_DETACH, 0);

    /* Without the user's directory nothing is locked, but still unmounted. */
    std::filesystem::remove_all(userSystemDir());
    // Starts the count again, so the 4 below are this unmount's own calls.
    resetInterposer();
    EXPECT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(unmountCalls().size(), 4u);
}

TEST_F(UnmountTest, MediaUnmountReportsThePathLengthAndKeepsKeys)
{
    // The result is the length of the path, not an error code: "/data/media/0" has 13 characters.
    EXPECT_EQ(ecryptfs_unmount_media("0"), 13);
    ASSERT_EQ(mountPrimary(), 0);
    resetInterposer();
    EXPECT_EQ(ecryptfs_unmount_media(kUser), static_cast<int>(mediaPath().size()));
    ASSERT_EQ(unmountCalls().size(), 1u);
    EXPECT_EQ(unmountCalls()[0].target, mediaPath());
    EXPECT_GT(findKey("keyring", keyringName(), kUserKeyring), 0);
}

TEST_F(UnmountTest, BusyMountIsDetachedLazily)
{
    ASSERT_EQ(mkdir(userPath().c_str(), 0771), 0);
    // A real mount with an open file on it, so that the plain unmount fails with EBUSY.
    ASSERT_EQ(mount("tmpfs", userPath().c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    const std::string file = userPath() + "/open";
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    EXPECT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(systemLog('W', "sys/umount() failed for " + userPath() + " with errno = " +
                                 strerror(EBUSY)),
              1);
    EXPECT_FALSE(isMountPoint(userPath()));
    // The detached file system lives on while a descriptor refers to it, so the open file must
    // still give its byte.
    char byte = 0;
    EXPECT_EQ(pread(fd, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    close(fd);
}

TEST_F(UnmountTest, LinkedMountPointIsNotFollowed)
{
    /* A real mount elsewhere must survive an unmount through a link. */
    const std::string target = "/data/other_mount";
    std::filesystem::create_directories(target);
    ASSERT_EQ(mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    ASSERT_EQ(symlink(target.c_str(), userPath().c_str()), 0);
    EXPECT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_TRUE(isMountPoint(target));
    // This mount lies outside the directories TearDown removes, so the test has to detach it
    // itself.
    umount2(target.c_str(), MNT_DETACH);
    unlink(userPath().c_str());
}

} // namespace
} // namespace ecrtest
