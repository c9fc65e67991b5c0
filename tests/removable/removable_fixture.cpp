/*
 * Gives each removable storage test its own /data, with card directories, system properties and
 * user directories built on top of it. SetUp resets the interposer and stacks a ramfs on /data; a
 * test may stack a further mount, which hides everything made before it, so card and user
 * directories must then be made again. A shared counter records how many mounts were stacked, and
 * TearDown detaches that many. The path helpers look at links themselves instead of following
 * them, and the writing helpers force exact modes so that the umask has no influence.
 */
#include "removable_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "interpose.h"
#include "zv_test_support.h"

namespace rmtest {
namespace {

constexpr const char *kData = "/data";
/* The library's /data is whatever was mounted last; each test stacks one
 * and takes all of its own away again. */
int gDataMounts = 0;

} // namespace

std::string cardDir(const std::string &card, const std::string &user, const std::string &serial)
{
    // For card "/data/card", serial "ZV0SERIAL42" and user "10" this gives
    // "/data/card/_zv_ZV0SERIAL42_10".
    return card + "/_zv_" + serial + "_" + user;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat also succeeds on a dangling link, so a planted link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool isLink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct stat lstatOf(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

void makeDir(const std::string &path, mode_t mode, uid_t uid, gid_t gid)
{
    // An existing directory is accepted, so a test can call this again to give it another mode or
    // owner. A failed ASSERT leaves only this function, not the calling test.
    ASSERT_TRUE(mkdir(path.c_str(), mode) == 0 || errno == EEXIST) << path << ": "
                                                                    << strerror(errno);
    // mkdir's mode is cut by the umask and ignored for an existing directory; chmod sets it
    // exactly.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
}

void writeText(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The mode given to open only matters for a new file and is cut by the umask, so it is set
    // again on the descriptor.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

std::string readText(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isMountPoint(const std::string &path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field of a mountinfo line. Spaces in it are written as
        // \040, so a path with a space would not match.
        fields >> id >> parent >> device >> root >> point;
        if (point == path)
            return true;
    }
    return false;
}

void RemovableTest::SetUp()
{
    zvtest::LibraryTest::SetUp();
    ecrtest::resetInterposer();
    ecrtest::forgetFakedMounts();
    freshData(DataKind::Ramfs);
}

void RemovableTest::TearDown()
{
    ecrtest::resetInterposer();
    ecrtest::forgetFakedMounts();
    /* Detaching /data takes the card's bind mounts with it. */
    for (; gDataMounts > 0; --gDataMounts)
        EXPECT_EQ(umount2(kData, MNT_DETACH), 0) << strerror(errno);
    zvtest::LibraryTest::TearDown();
}

void RemovableTest::freshData(DataKind kind)
{
    const char *type = kind == DataKind::Ramfs ? "ramfs" : "tmpfs";
    ASSERT_EQ(mount(type, kData, type, 0, "mode=0755"), 0) << type << ": " << strerror(errno);
    // Reached only when the mount succeeded, since ASSERT returns first; TearDown thus never
    // detaches a mount that was not made here.
    ++gDataMounts;
}

void RemovableTest::useCard(const std::string &card, const std::string &internal,
                            const std::string &serial)
{
    // The properties are set even when empty, which is how a test takes away a card that SetUp had
    // configured.
    zvtest::setProperty("sys.sdcard.path", card);
    zvtest::setProperty("sys.sdcard.internalPath", internal);
    zvtest::setProperty("ro.serialno", serial);
    /* The card's root is writable by the media user's group on a device. */
    if (!card.empty())
        makeDir(card, 0775, 0, 1023);
    if (!internal.empty())
        makeDir(internal, 0775, 0, 1023);
}

void RemovableTest::prepareUserSystemDir(const std::string &user)
{
    makeDir("/data/system", 0775, kSystemId, kSystemId);
    makeDir("/data/system/users", 0775, kSystemId, kSystemId);
    makeDir("/data/system/users/" + user, 0700, kSystemId, kSystemId);
}

} // namespace rmtest
