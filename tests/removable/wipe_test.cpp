/* Wiping a user's directory tree on the card: everything inside goes,
 * nothing outside is touched, links are removed as links. */
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <libnamespaces.h>

#include "removable_fixture.h"
#include "zv_test_support.h"

namespace rmtest {
namespace {

class WipeTest : public RemovableTest {
protected:
    void SetUp() override
    {
        RemovableTest::SetUp();
        useCard();
        root = cardDir(kCardPath, "10");
        makeDir(outside, 0700);
        writeText(outside + "/keep.txt", "outside the tree");
    }
    int countError(const std::string &text)
    {
        return zvtest::countLog("system", 'E', kStorageTag, text);
    }
    std::string root;
    const std::string outside = "/data/outside";
};

TEST_F(WipeTest, WholeTreeGoesLinksAsLinksAndTheTargetsStay)
{
    makeDir(root, 0771, 1023, 1023);
    makeDir(root + "/DCIM");
    makeDir(root + "/DCIM/camera");
    writeText(root + "/DCIM/camera/1.jpg", "jpeg");
    writeText(root + "/notes.txt", "notes", 0000);
    makeDir(root + "/locked", 0000);
    writeText(root + "/locked/inner", "inner");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/to_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (root + "/DCIM/to_file").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", (root + "/dangling").c_str()), 0);
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);

    EXPECT_EQ(wipe_removable_user_dir("10"), 0);
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(readText(outside + "/keep.txt"), "outside the tree");
    EXPECT_TRUE(exists(kCardPath));
    EXPECT_EQ(countError("attempting to remove " + root), 1);
    EXPECT_EQ(zvtest::countLogContaining("error"), 0);
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    EXPECT_STREQ(before, after) << "the walk gives the working directory back";
}

TEST_F(WipeTest, LinkOrFileInPlaceOfTheDirectoryRemovesNothing)
{
    struct Case {
        const char *what;
        bool link;
    };
    for (const Case &c : {Case{"link to a directory", true}, Case{"regular file", false}}) {
        SCOPED_TRACE(c.what);
        zvtest::clearLog();
        if (c.link)
            ASSERT_EQ(symlink(outside.c_str(), root.c_str()), 0);
        else
            writeText(root, "not a directory");
        EXPECT_EQ(wipe_removable_user_dir("10"), -1);
        EXPECT_EQ(countError("path is not a directory"), 1);
        EXPECT_TRUE(exists(root));
        EXPECT_EQ(readText(outside + "/keep.txt"), "outside the tree");
        ASSERT_EQ(unlink(root.c_str()), 0);
    }
}

TEST_F(WipeTest, MissingDirectoryOrNameFails)
{
    EXPECT_EQ(wipe_removable_user_dir("10"), -1);
    EXPECT_EQ(countError(std::string("lstat error: ") + strerror(ENOENT)), 1);
    zvtest::clearLog();
    EXPECT_EQ(wipe_removable_user_dir("../outside"), -1);
    EXPECT_EQ(zvtest::countTagLines(kStorageTag), 0) << "a name that cannot be built is silent";
    EXPECT_TRUE(exists(outside + "/keep.txt"));
}

/* A file that cannot be removed (a mount sits on it) keeps its directories;
 * everything else goes, and the walk still ends normally. */
TEST_F(WipeTest, UnremovableFileKeepsOnlyItsDirectories)
{
    makeDir(root);
    makeDir(root + "/a");
    makeDir(root + "/a/b");
    writeText(root + "/a/b/busy", "busy");
    writeText(root + "/a/b/free", "free");
    writeText(root + "/a/other", "other");
    writeText(root + "/top", "top");
    ASSERT_EQ(mount((outside + "/keep.txt").c_str(), (root + "/a/b/busy").c_str(), nullptr,
                    MS_BIND, nullptr),
              0)
        << strerror(errno);

    EXPECT_EQ(wipe_removable_user_dir("10"), 0);
    EXPECT_EQ(countError(std::string("remove error: ") + strerror(EBUSY)), 1) << "the busy file";
    EXPECT_EQ(countError(std::string("remove error: ") + strerror(ENOTEMPTY)), 3)
        << "b, a and the root";
    EXPECT_TRUE(exists(root + "/a/b/busy"));
    EXPECT_FALSE(exists(root + "/a/b/free"));
    EXPECT_FALSE(exists(root + "/a/other"));
    EXPECT_FALSE(exists(root + "/top"));
    ASSERT_EQ(umount2((root + "/a/b/busy").c_str(), 0), 0);
    EXPECT_EQ(readText(outside + "/keep.txt"), "outside the tree");
}

/* Another file system mounted inside the tree is not walked into. */
TEST_F(WipeTest, WalkStaysOnTheCardsFileSystem)
{
    makeDir(root);
    makeDir(root + "/mnt");
    writeText(root + "/file", "x");
    ASSERT_EQ(mount("tmpfs", (root + "/mnt").c_str(), "tmpfs", 0, "mode=0755"), 0)
        << strerror(errno);
    writeText(root + "/mnt/foreign", "another file system's");

    EXPECT_EQ(wipe_removable_user_dir("10"), 0);
    EXPECT_EQ(readText(root + "/mnt/foreign"), "another file system's");
    EXPECT_FALSE(exists(root + "/file"));
    EXPECT_EQ(countError(std::string("remove error: ") + strerror(EBUSY)), 1) << "the mount point";
    ASSERT_EQ(umount2((root + "/mnt").c_str(), MNT_DETACH), 0);
}

TEST_F(WipeTest, WipeUsesTheCardPathNotTheInternalOne)
{
    const std::string internalRoot = cardDir(kInternalCardPath, "10");
    makeDir(root);
    makeDir(internalRoot);
    EXPECT_EQ(wipe_removable_user_dir("10"), 0);
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(internalRoot));
}

} // namespace
} // namespace rmtest
