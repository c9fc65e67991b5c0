/* Card detection, the names of a user's card directory and the bind mount
 * that puts it in place of the card's root. */
#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include <libnamespaces.h>

#include "common/process_state.h"
#include "interpose.h"
#include "removable_fixture.h"
#include "zv_test_support.h"

namespace rmtest {
namespace {

using Text = std::unique_ptr<char, void (*)(void *)>;

std::string orNull(const Text &text)
{
    return text ? text.get() : "(null)";
}

class CardPathsTest : public RemovableTest {};

TEST_F(CardPathsTest, NoCardPathMeansNoStorageNoNameAndNoMount)
{
    useCard("", kInternalCardPath);
    EXPECT_EQ(has_removable_storage(), 0);
    EXPECT_EQ(orNull(Text(get_removable_user_dir("10"), free)), "(null)");
    EXPECT_EQ(orNull(Text(get_internal_removable_user_dir("10"), free)),
              cardDir(kInternalCardPath, "10"));
    namespaceDebug = 1;
    EXPECT_EQ(bind_mount_removable_dir(10), 1);
    EXPECT_EQ(zvtest::countLog("main", 'D', "ZenvolaNs", "skipping bind-mount:  sdcard not detected"),
              1);
    EXPECT_EQ(zvtest::countLogContaining("bind-mount successful"), 0);
}

TEST_F(CardPathsTest, TwoCardPathsGiveTwoNamesWithTheSameSuffix)
{
    useCard();
    EXPECT_EQ(has_removable_storage(), 1);
    EXPECT_EQ(orNull(Text(get_removable_user_dir("10"), free)), cardDir(kCardPath, "10"));
    EXPECT_EQ(orNull(Text(get_internal_removable_user_dir("10"), free)),
              cardDir(kInternalCardPath, "10"));
    EXPECT_EQ(zvtest::countTagLines(kStorageTag), 0) << "naming logs nothing";
}

TEST_F(CardPathsTest, UnsetOrEmptySerialNumberReadsFefefefe)
{
    useCard(kCardPath, kInternalCardPath, "");
    EXPECT_EQ(orNull(Text(get_removable_user_dir("7"), free)),
              cardDir(kCardPath, "7", kDefaultSerial));
    zvtest::clearProperties();
    zvtest::setProperty("sys.sdcard.path", kCardPath);
    EXPECT_EQ(orNull(Text(get_removable_user_dir("7"), free)),
              cardDir(kCardPath, "7", kDefaultSerial));
}

/* The user text becomes a path component: nothing but a plain number may
 * reach the name, or "../x" would lead out of the card. */
TEST_F(CardPathsTest, UserTextThatIsNotOneToTenDigitsNamesNothing)
{
    useCard();
    const char *refused[] = {"", "-1", " 1", "1 ", "1/2", "../10", "..", "10a", "0x10",
                             "12345678901"};
    for (const char *user : refused) {
        SCOPED_TRACE(user);
        EXPECT_EQ(orNull(Text(get_removable_user_dir(user), free)), "(null)");
        EXPECT_EQ(orNull(Text(get_internal_removable_user_dir(user), free)), "(null)");
    }
    EXPECT_EQ(orNull(Text(get_removable_user_dir(nullptr), free)), "(null)");
    EXPECT_EQ(orNull(Text(get_removable_user_dir("1234567890"), free)),
              cardDir(kCardPath, "1234567890"));
    EXPECT_EQ(orNull(Text(get_removable_user_dir("0"), free)), cardDir(kCardPath, "0"));
}

/* The serial number becomes a path component too: one with a "/" would
 * lead every name out of the card, so every operation on the card answers
 * as for a missing card, with an error line, and nothing outside the card
 * is removed, mounted or made. */
TEST_F(CardPathsTest, SerialNumberWithASlashIsTreatedAsAMissingCard)
{
    const std::string serial = "/../../outside/d0/x";
    useCard(kCardPath, kInternalCardPath, serial);
    /* "<card>/_zv_" + serial + "_10" leads to /data/outside/d0/x_10. */
    makeDir(std::string(kCardPath) + "/_zv_");
    makeDir(std::string(kInternalCardPath) + "/_zv_");
    makeDir("/data/outside");
    makeDir("/data/outside/d0");
    const std::string outside = "/data/outside/d0/x_10";
    makeDir(outside, 0771, 1023, 1023);
    writeText(outside + "/kept.txt", "outside the card");
    startService();
    const std::string line = "serial number " + serial +
                             " holds a \"/\": removable storage left alone";
    auto refusedOnce = [&](const char *what) {
        EXPECT_EQ(zvtest::countLog("system", 'E', kStorageTag, line), 1) << what;
        zvtest::clearLog();
    };
    zvtest::clearLog();
    EXPECT_EQ(orNull(Text(get_removable_user_dir("10"), free)), "(null)");
    refusedOnce("get_removable_user_dir");
    EXPECT_EQ(orNull(Text(get_internal_removable_user_dir("10"), free)), "(null)");
    refusedOnce("get_internal_removable_user_dir");
    namespaceDebug = 1;
    EXPECT_EQ(bind_mount_removable_dir(10), 1);
    EXPECT_EQ(zvtest::countLog("main", 'D', "ZenvolaNs", "skipping bind-mount:  sdcard not detected"),
              1);
    refusedOnce("bind_mount_removable_dir");
    EXPECT_FALSE(isMountPoint(kCardPath));
    EXPECT_EQ(wipe_removable_user_dir("10"), -1);
    refusedOnce("wipe_removable_user_dir");
    EXPECT_EQ(ecryptfs_mount_removable("10", "0123456789abcdef", "fedcba9876543210", "auth"),
              -215);
    refusedOnce("ecryptfs_mount_removable");
    EXPECT_EQ(ecryptfs_unmount_removable("10"), -220);
    refusedOnce("ecryptfs_unmount_removable");
    EXPECT_EQ(ecryptfsMountRemovable(10, "auth"), 1);
    EXPECT_EQ(zvtest::countLog("system", 'I', "eCryptfsRemovable", "sdcard not detected"), 1);
    refusedOnce("ecryptfsMountRemovable");
    EXPECT_EQ(ecryptfsUnmountRemovable(10), 1);
    refusedOnce("ecryptfsUnmountRemovable");
    EXPECT_EQ(wipeRemovableUserDir(10), 1);
    refusedOnce("wipeRemovableUserDir");
    EXPECT_TRUE(zvtest::readRecord(service).empty()) << "a request was sent";
    /* The card is there all the same. */
    EXPECT_EQ(has_removable_storage(), 1);

    EXPECT_EQ(readText(outside + "/kept.txt"), "outside the card");
    EXPECT_EQ(lstatOf(outside).st_uid, 1023u);
    EXPECT_TRUE(ecrtest::mountCalls().empty());
    EXPECT_FALSE(isMountPoint(outside));
    EXPECT_FALSE(exists("/data/system/users/10")) << "a salt was made";
}

TEST_F(CardPathsTest, TmpfsDataIsReportedOnTheSystemBufferEvenWithoutDebug)
{
    EXPECT_EQ(is_data_tmpfs_mounted(), 0);
    EXPECT_EQ(zvtest::countTagLines(kStorageTag), 0);
    freshData(DataKind::Tmpfs);
    EXPECT_EQ(is_data_tmpfs_mounted(), 1);
    EXPECT_EQ(zvtest::countLog("system", 'I', kStorageTag, "\"/data\" is tmpfs mounted"), 1);
}

class BindMountTest : public RemovableTest {
protected:
    void SetUp() override
    {
        RemovableTest::SetUp();
        useCard();
        source = cardDir(kCardPath, "10");
    }
    std::string source;
};

TEST_F(BindMountTest, UsersDirectoryTakesThePlaceOfTheCardRoot)
{
    makeDir(source, 0771, 1023, 1023);
    writeText(source + "/mine.txt", "user 10's file");
    writeText(std::string(kCardPath) + "/root.txt", "the card's root");
    namespaceDebug = 1;
    ASSERT_EQ(bind_mount_removable_dir(10), 1);
    EXPECT_TRUE(isMountPoint(kCardPath));
    EXPECT_EQ(readText(std::string(kCardPath) + "/mine.txt"), "user 10's file");
    EXPECT_FALSE(exists(std::string(kCardPath) + "/root.txt"));
    EXPECT_EQ(zvtest::countLog("main", 'D', "ZenvolaNs",
                               "bind-mount successful: " + source + " to " + kCardPath),
              1);
    /* Not recursive, and the source keeps its own place. */
    ASSERT_EQ(umount2(kCardPath, 0), 0) << strerror(errno);
    EXPECT_TRUE(exists(std::string(kCardPath) + "/root.txt"));
}

TEST_F(BindMountTest, SuccessIsQuietWithoutTheDebugFlag)
{
    makeDir(source);
    ASSERT_EQ(bind_mount_removable_dir(10), 1);
    EXPECT_TRUE(isMountPoint(kCardPath));
    EXPECT_EQ(zvtest::countNsLines(), 0);
}

TEST_F(BindMountTest, MissingDirectoryFailsWithEnoent)
{
    EXPECT_EQ(bind_mount_removable_dir(10), 0);
    EXPECT_EQ(zvtest::countLog("main", 'W', "ZenvolaNs",
                               "bind-mount failed (" + source + " to " + kCardPath + "): 2"),
              1);
    EXPECT_FALSE(isMountPoint(kCardPath));
}

/* The card's root is writable by others: what they put at the user's name
 * must never be what gets mounted. */
TEST_F(BindMountTest, LinkOrFileAtTheDirectoryNameIsNeverMounted)
{
    const std::string elsewhere = "/data/elsewhere";
    makeDir(elsewhere, 0700);
    writeText(elsewhere + "/secret", "root's");
    struct Case {
        const char *what;
        void (*plant)(const std::string &source, const std::string &elsewhere);
    };
    const Case cases[] = {
        {"link to a directory",
         [](const std::string &s, const std::string &e) { ASSERT_EQ(symlink(e.c_str(), s.c_str()), 0); }},
        {"regular file", [](const std::string &s, const std::string &) { writeText(s, "x"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::clearLog();
        c.plant(source, elsewhere);
        EXPECT_EQ(bind_mount_removable_dir(10), 0);
        EXPECT_FALSE(isMountPoint(kCardPath));
        EXPECT_FALSE(exists(std::string(kCardPath) + "/secret"));
        EXPECT_EQ(zvtest::countLog("main", 'W', "ZenvolaNs",
                                   "bind-mount failed (" + source + " to " + kCardPath + "): " +
                                       std::to_string(ENOTDIR)),
                  1);
        ASSERT_EQ(unlink(source.c_str()), 0);
    }
}

TEST_F(BindMountTest, TmpfsDataSkipsTheMount)
{
    freshData(DataKind::Tmpfs);
    useCard();
    makeDir(source);
    EXPECT_EQ(bind_mount_removable_dir(10), 1);
    EXPECT_FALSE(isMountPoint(kCardPath));
    EXPECT_EQ(zvtest::countLog("system", 'I', kStorageTag, "\"/data\" is tmpfs mounted"), 1);
    EXPECT_EQ(zvtest::countNsLines(), 0) << "the skip is told only with the debug flag";
    namespaceDebug = 1;
    EXPECT_EQ(bind_mount_removable_dir(10), 1);
    EXPECT_EQ(zvtest::countLog("main", 'D', "ZenvolaNs",
                               "skipping bind-mount:  \"/data\" is tmpfs mounted"),
              1);
}

TEST_F(BindMountTest, NegativeUserIdCannotBeNamed)
{
    EXPECT_EQ(bind_mount_removable_dir(-10), 0);
    EXPECT_EQ(zvtest::countLog("main", 'E', "ZenvolaNs", "malloc failed"), 1);
}

} // namespace
} // namespace rmtest
