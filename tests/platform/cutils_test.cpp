#include <cutils/fs.h>
#include <cutils/multiuser.h>
#include <cutils/properties.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform_test_util.h"

using platformtest::ScopedEnv;
using platformtest::TempDir;

namespace {

/* When set, the next mkdir of exactly this path is followed by a swap of
 * the new directory for a link to swapTarget (then the path is cleared). */
std::string swapAfterMkdir;
std::string swapTarget;

} // namespace

/* The stand-in library's mkdir lands here first (exported, so that the
 * shared library's call binds to it). */
extern "C" __attribute__((visibility("default"))) int mkdir(const char *path, mode_t mode)
{
    using Mkdir = int (*)(const char *, mode_t);
    static Mkdir next = reinterpret_cast<Mkdir>(dlsym(RTLD_NEXT, "mkdir"));
    int rc = next(path, mode);
    if (rc == 0 && !swapAfterMkdir.empty() && swapAfterMkdir == path) {
        swapAfterMkdir.clear();
        std::string moved = std::string(path) + ".moved";
        if (rename(path, moved.c_str()) != 0 || symlink(swapTarget.c_str(), path) != 0)
            abort();
    }
    return rc;
}

namespace {

/* ---- property_get ---- */

class PropertyTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string propertyPath = dir.file("properties");
    ScopedEnv file{"ZV_PROPERTY_FILE", propertyPath.c_str()};

    void SetUp() override
    {
        platformtest::writeFile(propertyPath, "# comment=no\n"
                                              "\n"
                                              "persist.sys.namespaces=1\n"
                                              "empty=\n"
                                              "twice=first\n"
                                              "twice=last\n"
                                              "emptied=set\n"
                                              "emptied=\n"
                                              "long=" + std::string(200, 'v') + "\n"
                                              "exact=" + std::string(91, 'e') + "\n"
                                              "prefix.longer=no\n"
                                              "with=equals=inside\n"
                                              "last.line=no newline");
    }
};

TEST_F(PropertyTest, ValueDefaultAndLengthFollowTheFile)
{
    struct Case {
        const char *key;
        const char *def;
        std::string expected;
    };
    const std::string longDefault(150, 'd');
    const Case cases[] = {
        {"persist.sys.namespaces", "0", "1"},
        {"missing", "dflt", "dflt"},
        {"missing", nullptr, ""},
        {"empty", "dflt", "dflt"},
        {"emptied", "dflt", "dflt"},
        {"twice", nullptr, "last"},
        {"long", nullptr, std::string(91, 'v')},
        {"exact", nullptr, std::string(91, 'e')},
        {"missing", longDefault.c_str(), std::string(91, 'd')},
        {"prefix", "dflt", "dflt"},
        {"with", nullptr, "equals=inside"},
        {"with=equals", "dflt", "dflt"},
        {"last.line", nullptr, "no newline"},
        {"# comment", "dflt", "dflt"},
        {"", "dflt", "dflt"},
    };
    for (const Case &c : cases) {
        /* The bytes past the 92 the platform allows must stay untouched. */
        char value[PROPERTY_VALUE_MAX + 8];
        memset(value, 0x5a, sizeof(value));
        int rc = property_get(c.key, value, c.def);
        EXPECT_EQ(std::string(value), c.expected) << c.key;
        EXPECT_EQ(rc, static_cast<int>(c.expected.size())) << c.key;
        for (size_t i = PROPERTY_VALUE_MAX; i < sizeof(value); ++i)
            EXPECT_EQ(value[i], 0x5a) << c.key;
    }
}

TEST_F(PropertyTest, MissingFileOrSettingGivesTheDefault)
{
    char value[PROPERTY_VALUE_MAX];
    {
        ScopedEnv unset("ZV_PROPERTY_FILE", nullptr);
        EXPECT_EQ(property_get("persist.sys.namespaces", value, "0"), 1);
        EXPECT_STREQ(value, "0");
    }
    ScopedEnv gone("ZV_PROPERTY_FILE", dir.file("absent").c_str());
    EXPECT_EQ(property_get("persist.sys.namespaces", value, nullptr), 0);
    EXPECT_STREQ(value, "");
}

TEST_F(PropertyTest, ChangedFileIsReadAgain)
{
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("persist.sys.namespaces", value, ""), 1);
    platformtest::writeFile(propertyPath, "persist.sys.namespaces=abc\n");
    EXPECT_EQ(property_get("persist.sys.namespaces", value, ""), 3);
    EXPECT_STREQ(value, "abc");
}

/* ---- fs_prepare_dir ---- */

constexpr uid_t kOtherUid = 1234;
constexpr gid_t kOtherGid = 5678;

class PrepareDirTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string target = dir.file("d");
    mode_t savedUmask = umask(022);

    void TearDown() override
    {
        umask(savedUmask);
        swapAfterMkdir.clear();
    }

    static void expectAttributes(const std::string &path, mode_t mode, uid_t uid, gid_t gid)
    {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
    }
};

TEST_F(PrepareDirTest, CreatesWithExactModeDespiteUmask)
{
    const mode_t modes[] = {0771, 0700, 0777, 02771, 01777, 04701, 0};
    for (mode_t mode : modes) {
        std::string path = target + std::to_string(mode);
        ASSERT_EQ(fs_prepare_dir(path.c_str(), mode, kOtherUid, kOtherGid), 0) << std::oct << mode;
        expectAttributes(path, mode, kOtherUid, kOtherGid);
    }
}

TEST_F(PrepareDirTest, FixesModeOwnerAndGroupOfAnExistingDirectory)
{
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(chown(target.c_str(), kOtherUid, kOtherGid), 0);
    platformtest::writeFile(target + "/kept", "x");

    ASSERT_EQ(fs_prepare_dir(target.c_str(), 02770, 1000, 1000), 0);
    expectAttributes(target, 02770, 1000, 1000);
    EXPECT_EQ(platformtest::readFile(target + "/kept"), "x");

    /* And back: each field alone. */
    ASSERT_EQ(fs_prepare_dir(target.c_str(), 02770, kOtherUid, 1000), 0);
    expectAttributes(target, 02770, kOtherUid, 1000);
    ASSERT_EQ(fs_prepare_dir(target.c_str(), 0751, kOtherUid, 1000), 0);
    expectAttributes(target, 0751, kOtherUid, 1000);
}

/* A link already at the path is seen by the first lstat and refused. */
TEST_F(PrepareDirTest, LinkAlreadyAtThePathIsRefused)
{
    std::string real = dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), target.c_str()), 0);
    /* The device's leaves errno as it was for what is not a directory. */
    EXPECT_EQ(fs_prepare_dir(target.c_str(), 0777, kOtherUid, kOtherGid), -1);
    expectAttributes(real, 0700, 0, 0);

    std::string dangling = dir.file("dangling");
    std::string nowhere = dir.file("nowhere");
    ASSERT_EQ(symlink(nowhere.c_str(), dangling.c_str()), 0);
    EXPECT_EQ(fs_prepare_dir(dangling.c_str(), 0777, kOtherUid, kOtherGid), -1);
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0) << "created through the link";
}

/* The stand-in works by name, as the device's helper does: a directory
 * swapped for a link right after its mkdir has the link's target changed.
 * This pins the weakness, so that the stand-in never grows stronger than
 * the device and the library never relies on it for a directory whose
 * parent someone else can write. */
TEST_F(PrepareDirTest, LinkSwappedInAfterMkdirIsFollowedAsOnTheDevice)
{
    std::string victim = dir.file("victim");
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    swapAfterMkdir = target;
    swapTarget = victim;
    EXPECT_EQ(fs_prepare_dir(target.c_str(), 0777, kOtherUid, kOtherGid), 0);
    EXPECT_TRUE(swapAfterMkdir.empty()) << "mkdir was not called by name";
    expectAttributes(victim, 0777, kOtherUid, kOtherGid);
}

TEST_F(PrepareDirTest, RefusesWhatCannotBecomeTheDirectory)
{
    std::string file = dir.file("file");
    platformtest::writeFile(file, "x");
    /* What is not a directory fails with errno left as it was (as the
     * device's); a missing parent fails in mkdir. */
    EXPECT_EQ(fs_prepare_dir(file.c_str(), 0700, 0, 0), -1);
    errno = 0;
    EXPECT_EQ(fs_prepare_dir(dir.file("missing/child").c_str(), 0700, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fs_prepare_dir(nullptr, 0700, 0, 0), -1);
    /* Bits beyond the permission bits go to mkdir and chmod as they are,
     * which drop them. */
    EXPECT_EQ(fs_prepare_dir(target.c_str(), S_IFDIR | 0700, 0, 0), 0);
    expectAttributes(target, 0700, 0, 0);
}

/* A directory whose attributes cannot be changed (read-only file system in a
 * private mount namespace of a child) is a failure unless it already has
 * exactly what is asked. */
TEST_F(PrepareDirTest, ReportsFailureWhenTheAttributesCannotBeSet)
{
    std::string mnt = dir.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        if (mount("zvtest", mnt.c_str(), "tmpfs", 0, "mode=0750,uid=0,gid=0") != 0)
            _exit(77);
        if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(77);
        const char *path = mnt.c_str();
        if (fs_prepare_dir(path, 0750, 0, 0) != 0)
            _exit(1);
        errno = 0;
        if (fs_prepare_dir(path, 0700, 0, 0) != -1 || errno != EROFS)
            _exit(2);
        if (fs_prepare_dir(path, 0750, kOtherUid, 0) != -1 || errno != EROFS)
            _exit(3);
        _exit(0);
    }
    int status = platformtest::waitChild(child, 10);
    if (status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

/* ---- multiuser_get_user_id ---- */

TEST(MultiuserTest, UserIdIsTheUidsHundredThousands)
{
    const struct {
        uid_t uid;
        userid_t user;
    } cases[] = {{0, 0}, {1000, 0}, {99999, 0}, {100000, 1}, {1010123, 10}, {9910001, 99}};
    for (const auto &c : cases)
        EXPECT_EQ(multiuser_get_user_id(c.uid), c.user) << c.uid;
}

} // namespace
