/*
 * An owner of a directory on the way to the key files (the system user owns
 * users/<N> and .Zenvola) must not be able to redirect root's writes or
 * mounts with a link planted there.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "interpose.h"
#include "libnamespaces.h"
#include "storage_fixture.h"
#include "zv_test_support.h"

namespace ecrtest {
namespace {

namespace fs = std::filesystem;

int systemLog(char priority, const std::string &text)
{
    return zvtest::countLog("system", priority, "eCryptfs", text);
}

/* A root-only tree the links point into: what root's writes must not reach. */
const std::string kVictim = "/data/victim";

struct Entry {
    std::string bytes;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool operator==(const Entry &other) const
    {
        return bytes == other.bytes && mode == other.mode && uid == other.uid &&
               gid == other.gid;
    }
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const std::string &root)
{
    Snapshot out;
    auto add = [&out](const fs::path &path) {
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0)
            return;
        Entry entry{"", st.st_mode, st.st_uid, st.st_gid};
        if (S_ISREG(st.st_mode)) {
            Bytes bytes = readBytes(path);
            entry.bytes.assign(bytes.begin(), bytes.end());
        }
        out[path] = entry;
    };
    add(root);
    std::error_code error;
    for (const auto &entry : fs::recursive_directory_iterator(root, error))
        add(entry.path());
    return out;
}

/* The victim holds what each level would find below it. */
void makeVictim()
{
    std::error_code error;
    fs::remove_all(kVictim, error);
    ASSERT_EQ(mkdir(kVictim.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((kVictim + "/.Zenvola").c_str(), 0700), 0);
    for (const char *name : {"payloads", "7_payloads", ".Zenvola/payloads",
                                    ".Zenvola/7_payloads"})
        writeBytes(kVictim + "/" + name, Bytes(40, 'v'), 0600);
}

enum Level { kUserDir, kPayloadDir, kPayloadFile, kDataMountPoint, kMediaMountPoint, kMountParent };
enum Operation { kMount, kUpdatePrimary, kUpdateNewAuthid, kOverwrite, kUnmount };

const char *levelName(Level level)
{
    const char *names[] = {"users/<N>", ".Zenvola", "payload file", "/data/user/<N>",
                           "/data/media/<N>", "/data/user"};
    return names[level];
}

const char *operationName(Operation operation)
{
    const char *names[] = {"mount", "update 0", "update new authid", "overwrite", "unmount"};
    return names[operation];
}

/* The file the operation works on, where a link at the file level goes. */
std::string operationFile(Operation operation)
{
    return operation == kUpdateNewAuthid ? payloadFile(kUser, "7") : payloadFile();
}

void plant(Level level, Operation operation)
{
    auto swapForLink = [](const std::string &path, const std::string &target) {
        ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0) << path;
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    };
    switch (level) {
    case kUserDir:
        swapForLink(userSystemDir(), kVictim);
        break;
    case kPayloadDir:
        swapForLink(payloadDir(), kVictim);
        break;
    case kPayloadFile:
        unlink(operationFile(operation).c_str());
        ASSERT_EQ(symlink((kVictim + "/payloads").c_str(), operationFile(operation).c_str()), 0);
        break;
    case kMountParent:
        /* With a directory of the user's name below it to land on. */
        ASSERT_EQ(mkdir((kVictim + "/" + kUser).c_str(), 0700), 0);
        swapForLink("/data/user", kVictim);
        break;
    case kDataMountPoint:
    case kMediaMountPoint: {
        std::string point = level == kDataMountPoint ? userPath() : mediaPath();
        fs::remove_all(point);
        ASSERT_EQ(symlink(kVictim.c_str(), point.c_str()), 0);
        break;
    }
    }
}

int run(Operation operation)
{
    switch (operation) {
    case kMount:
        return mountPrimary();
    case kUpdatePrimary:
        return updatePrimary("0", kOtherAuth);
    case kUpdateNewAuthid:
        return updatePrimary("7", kOtherAuth);
    case kOverwrite:
        return ecryptfs_overwrite(kUser);
    case kUnmount:
        return ecryptfs_unmount(kUser);
    }
    return 1;
}

/* Removes what the case planted and moved, so the next starts clean. */
void cleanUp()
{
    std::error_code error;
    struct stat st;
    if (lstat("/data/user", &st) == 0 && S_ISLNK(st.st_mode)) {
        unlink("/data/user");
        rename("/data/user.moved", "/data/user");
    }
    for (const std::string &path : {userSystemDir(), userPath(), mediaPath()}) {
        unlink(path.c_str());
        fs::remove_all(path, error);
        fs::remove_all(path + ".moved", error);
    }
    fs::remove_all(kVictim, error);
    unlinkKeyrings(keyringName());
    forgetFakedMounts();
}

using PlantedLinkTest = StorageTest;

TEST_F(PlantedLinkTest, LinkAtAnyLevelNeverRedirectsAnOperation)
{
    struct Case {
        Level level;
        Operation operation;
        int result;
    } cases[] = {
        /* The user's directory: the chain refuses it, as a directory that
         * cannot be prepared or a payload file that cannot be found. */
        {kUserDir, kMount, -206},
        {kUserDir, kUpdatePrimary, -207},
        {kUserDir, kUpdateNewAuthid, -207},
        {kUserDir, kOverwrite, -207},
        {kUserDir, kUnmount, 0},
        {kPayloadDir, kMount, -206},
        {kPayloadDir, kUpdatePrimary, -207},
        {kPayloadDir, kUpdateNewAuthid, -207},
        {kPayloadDir, kOverwrite, -207},
        {kPayloadDir, kUnmount, 0},
        /* The file itself: loading and opening refuse a link. */
        {kPayloadFile, kMount, -210},
        {kPayloadFile, kUpdatePrimary, -207},
        {kPayloadFile, kUpdateNewAuthid, -207},
        {kPayloadFile, kOverwrite, -207},
        {kPayloadFile, kUnmount, 0},
        /* Mount points: only the mount goes through them. */
        {kDataMountPoint, kMount, -212},
        {kDataMountPoint, kUpdatePrimary, 0},
        {kDataMountPoint, kUpdateNewAuthid, 0},
        {kDataMountPoint, kOverwrite, 0},
        {kDataMountPoint, kUnmount, 0},
        {kMediaMountPoint, kMount, -212},
        {kMediaMountPoint, kUpdatePrimary, 0},
        {kMediaMountPoint, kUpdateNewAuthid, 0},
        {kMediaMountPoint, kOverwrite, 0},
        {kMediaMountPoint, kUnmount, 0},
        /* A directory above the mount point: the walk to it follows no link. */
        {kMountParent, kMount, -212},
        {kMountParent, kUpdatePrimary, 0},
        {kMountParent, kUpdateNewAuthid, 0},
        {kMountParent, kOverwrite, 0},
        {kMountParent, kUnmount, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(levelName(c.level)) + " / " + operationName(c.operation));
        cleanUp();
        SetUp();
        ASSERT_EQ(mountPrimary(), 0) << "the first mount, before the link is planted";
        ASSERT_NO_FATAL_FAILURE(makeVictim());
        ASSERT_NO_FATAL_FAILURE(plant(c.level, c.operation));
        const Snapshot before = snapshot(kVictim);
        resetInterposer();
        zvtest::clearLog();
        EXPECT_EQ(run(c.operation), c.result);
        EXPECT_EQ(snapshot(kVictim), before) << "the link's target changed";
        if (c.level == kUserDir || c.level == kPayloadDir) {
            std::string named = "key directory " +
                                (c.level == kUserDir ? userSystemDir() : payloadDir()) +
                                " cannot be opened";
            EXPECT_EQ(zvtest::countLogContaining(named), 1);
        }
        for (const MountCall &call : mountCalls())
            EXPECT_NE(call.target.rfind(kVictim, 0), 0u) << "mounted on " << call.target;
    }
    cleanUp();
}

TEST_F(PlantedLinkTest, MountsGoThroughTheDescriptorOfTheCheckedDirectory)
{
    ASSERT_EQ(mountPrimary(), 0);
    ASSERT_EQ(mountCalls().size(), 2u);
    for (const MountCall &call : mountCalls()) {
        EXPECT_EQ(call.rawSource.rfind("/proc/self/fd/", 0), 0u) << call.rawSource;
        EXPECT_EQ(call.rawTarget, call.rawSource);
    }
    EXPECT_EQ(mountCalls()[0].target, userPath());
    EXPECT_EQ(mountCalls()[1].target, mediaPath());
    /* Unmounts stay by name and never follow a link. */
    ASSERT_GE(unmountCalls().size(), 2u);
    for (const UnmountCall &call : unmountCalls())
        EXPECT_NE(call.flags & UMOUNT_NOFOLLOW, 0) << call.target;
}

/* A swap after the check cannot move the mount: it lands on the directory
 * that was opened, wherever its name went. */
TEST_F(PlantedLinkTest, MountPointSwappedRightBeforeTheMountDoesNotMoveIt)
{
    for (const std::string &point : {userPath(), mediaPath()}) {
        SCOPED_TRACE(point);
        cleanUp();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(makeVictim());
        ASSERT_EQ(mkdir(userPath().c_str(), 0771), 0);
        ASSERT_EQ(mkdir(mediaPath().c_str(), 0770), 0);
        swapForLinkBeforeNextMount(point, kVictim);
        EXPECT_EQ(mountPrimary(), 0);
        for (const MountCall &call : mountCalls())
            EXPECT_NE(call.target.rfind(kVictim, 0), 0u) << "mounted on " << call.target;
        ASSERT_EQ(mountCalls().size(), 2u);
        EXPECT_EQ(mountCalls()[point == userPath() ? 0 : 1].target, point + ".real");
        unlink(point.c_str());
        fs::remove_all(point + ".real");
    }
    cleanUp();
}

/* The parents of .Zenvola (users/<N>, the system user's) and of the media
 * point (/data/media, the media user's) are someone else's to change: a
 * directory swapped for a link right after root made it must not have the
 * link's target chmodded or chowned. */
TEST_F(PlantedLinkTest, DirectorySwappedForALinkAfterItsMkdirIsNeverReowned)
{
    struct Case {
        const char *name;
        std::string directory;
        std::string line;
    } cases[] = {
        {"new .Zenvola", payloadDir(), "fs_prepare_dir() returned rc = -1"},
        {"media mount point", mediaPath(),
         "call to fs_prepare_dir(" + mediaPath() + ") failed with rc = -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cleanUp();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(makeVictim());
        const Snapshot before = snapshot(kVictim);
        swapForLinkAfterNextMkdir(c.directory, kVictim);
        EXPECT_EQ(mountPrimary(), -206);
        EXPECT_TRUE(swappedAfterMkdir());
        EXPECT_EQ(snapshot(kVictim), before) << "the link's target changed";
        EXPECT_EQ(systemLog('E', c.line), 1);
        for (const MountCall &call : mountCalls())
            EXPECT_NE(call.target.rfind(kVictim, 0), 0u) << "mounted on " << call.target;
        unlink(c.directory.c_str());
        std::error_code error;
        fs::remove_all(c.directory + ".moved", error);
    }
    cleanUp();
}

/* Owner root or 1000, and nobody else may write: not others, not a group
 * other than root's or the system's. */
TEST_F(PlantedLinkTest, KeyDirectoryWritableBySomeoneElseIsRefused)
{
    struct Case {
        const char *name;
        std::string directory;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool refused;
    } cases[] = {
        {"system 0775 system:system", "/data/system", 0775, 1000, 1000, false},
        {"users 0775 system:system", "/data/system/users", 0775, 1000, 1000, false},
        {"system writable by others", "/data/system", 0757, 0, 0, true},
        {"users writable by group 2000", "/data/system/users", 0775, 1000, 2000, true},
        {"user directory owned by 2000", userSystemDir(), 0700, 2000, 1000, true},
        {"user directory writable by others", userSystemDir(), 0702, 1000, 1000, true},
        {".Zenvola writable by others", payloadDir(), 0703, 1000, 1000, true},
        {".Zenvola owned by 1000, group 2000 reading", payloadDir(), 0751, 1000, 2000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cleanUp();
        SetUp();
        ASSERT_EQ(chmod("/data/system", 0755), 0);
        ASSERT_EQ(chown("/data/system", 0, 0), 0);
        ASSERT_EQ(chmod("/data/system/users", 0755), 0);
        ASSERT_EQ(chown("/data/system/users", 0, 0), 0);
        ASSERT_EQ(mountPrimary(), 0);
        const Bytes stored = readBytes(payloadFile());
        ASSERT_EQ(chown(c.directory.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(c.directory.c_str(), c.mode), 0);
        const std::string line = "key directory " + c.directory + " refused";
        struct {
            Operation operation;
            int refusal;
        } operations[] = {{kMount, -206}, {kUpdatePrimary, -207}, {kUpdateNewAuthid, -207},
                          {kOverwrite, -207}};
        for (const auto &o : operations) {
            SCOPED_TRACE(operationName(o.operation));
            zvtest::clearLog();
            int rc = run(o.operation);
            if (c.refused) {
                EXPECT_EQ(rc, o.refusal);
                EXPECT_EQ(zvtest::countLogContaining(line), 1);
                EXPECT_EQ(readBytes(payloadFile()), stored);
                EXPECT_FALSE(exists(payloadFile(kUser, "7")));
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(zvtest::countLogContaining("key directory"), 0);
            }
            if (o.operation == kUpdatePrimary && rc == 0) {
                ASSERT_EQ(updatePrimary("0", kAuth), 0);
            }
        }
        ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    }
    cleanUp();
    ASSERT_EQ(chmod("/data/system", 0755), 0);
    ASSERT_EQ(chown("/data/system", 0, 0), 0);
    ASSERT_EQ(chmod("/data/system/users", 0755), 0);
    ASSERT_EQ(chown("/data/system/users", 0, 0), 0);
}

TEST_F(PlantedLinkTest, UpdateNamingOneKeyTwiceIsRefusedBeforeAnythingIsWritten)
{
    ASSERT_EQ(mountPrimary(), 0);
    const Bytes stored = readBytes(payloadFile());
    struct Case {
        const char *signatures[4];
        std::string line;
    } cases[] = {
        {{kSig, kSig, kSig, kSig}, "signatures of slots 1 and 2 name the same key"},
        {{kSig, kFnekSig, kSig, kMediaFnekSig}, "signatures of slots 1 and 3 name the same key"},
        {{kSig, kFnekSig, kMediaSig, kMediaSig}, "signatures of slots 3 and 4 name the same key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        for (const char *authid : {"0", "7"}) {
            zvtest::clearLog();
            resetInterposer();
            EXPECT_EQ(ecryptfs_update(kUser, authid, c.signatures[0], c.signatures[1],
                                      c.signatures[2], c.signatures[3], kOtherAuth),
                      -209);
            EXPECT_EQ(systemLog('E', c.line), 1);
            EXPECT_EQ(keyCallCount(), 0);
            EXPECT_EQ(readBytes(payloadFile()), stored);
            EXPECT_EQ(payloadDirEntries(), std::vector<std::string>{"payloads"});
        }
    }
}

/* The no-replace publication falls back to link + unlink on a kernel
 * without renameat2. */
TEST_F(PlantedLinkTest, NewFileIsPublishedWithoutRenameat2Too)
{
    withoutRenameat2(true);
    ASSERT_EQ(mountPrimary(), 0);
    ASSERT_EQ(updatePrimary("7", kOtherAuth), 0);
    withoutRenameat2(false);
    EXPECT_EQ(payloadDirEntries().size(), 2u);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(mountPrimary("7", kOtherAuth), 0);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(mountPrimary("0", kAuth), 0);
}

/* Killed at any moment, an update for a new identity leaves its file
 * absent, or whole and opened by the new credential. */
TEST_F(PlantedLinkTest, KilledNewAuthidUpdateLeavesNoFileOrAWholeOne)
{
    ASSERT_EQ(mountPrimary(), 0);
    const Bytes primary = readBytes(payloadFile());
    auto startUpdate = []() {
        pid_t child = fork();
        if (child == 0)
            _exit(updatePrimary("7", kOtherAuth) == 0 ? 0 : 1);
        return child;
    };
    /* One undisturbed run gives the span the kills are spread over. */
    auto begin = std::chrono::steady_clock::now();
    pid_t child = startUpdate();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto span = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(unlink(payloadFile(kUser, "7").c_str()), 0);

    std::mt19937 random(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<long long> moment(0, 2 * span.count());
    int absent = 0, whole = 0;
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::steady_clock::duration(moment(random));
        child = startUpdate();
        ASSERT_GT(child, 0);
        while (std::chrono::steady_clock::now() < deadline) {
            /* a random moment of the update, without giving up the CPU */
        }
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!exists(payloadFile(kUser, "7"))) {
            ++absent;
            continue;
        }
        ++whole;
        std::vector<Bytes> records;
        EXPECT_TRUE(S_ISREG(statOf(payloadFile(kUser, "7")).st_mode));
        ASSERT_TRUE(decodeRecords(readBytes(payloadFile(kUser, "7")), 5, &records));
        /* Opened by the new credential; the keys come back the same, so
         * the next round re-wraps the same storage. */
        ASSERT_EQ(mountPrimary("7", kOtherAuth), 0);
        ASSERT_EQ(unlink(payloadFile(kUser, "7").c_str()), 0);
    }
    EXPECT_EQ(readBytes(payloadFile()), primary);
    EXPECT_GT(absent, 0);
    EXPECT_GT(whole, 0);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(mountPrimary("0", kAuth), 0);
}

} // namespace
} // namespace ecrtest
