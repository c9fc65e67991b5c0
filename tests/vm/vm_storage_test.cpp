/*
 * User storage on the real kernel: the library's public storage calls
 * against real eCryptfs mounts and the real keyring, inside the test
 * virtual machine. Each test starts from a user that was never mounted.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libnamespaces.h"
#include "vm_support.h"

namespace {

// The mount tests tell these two failures apart: an auth that does not open the stored keys, and a
// mount point that is refused.
constexpr int kWrongAuth = -210;
constexpr int kMountFailed = -212;
constexpr int kOk = 0;

constexpr const char *kUser = "10";
constexpr const char *kUserDir = "/data/user/10";
constexpr const char *kMediaDir = "/data/media/10";
constexpr const char *kSystemUserDir = "/data/system/users/10";
constexpr const char *kPayloadDir = "/data/system/users/10/.Zenvola";
constexpr const char *kPrimaryPayload = "/data/system/users/10/.Zenvola/payloads";
constexpr const char *kKeyring = "u10";
constexpr const char *kFirstAuthid = "0";

/* Key descriptions must be 16 hexadecimal characters for the kernel. */
constexpr const char *kSig = "0123456789abcdef";
constexpr const char *kFnekSig = "fedcba9876543210";
// The media pair differs from the user pair, so the mount options show whether each directory got
// its own keys.
constexpr const char *kMediaSig = "00112233445566aa";
constexpr const char *kMediaFnekSig = "a0b1c2d3e4f50617";

/* Long enough to span several eCryptfs extents (4096 bytes each). */
constexpr int kMarkerRepeats = 400;
/* Bounded waits for the child that keeps a mount busy. */
constexpr int kChildTimeoutMs = 30000;
// Longer than one wait of the parent (60 s against 30 s), so the parent gives up first. It also
// ends a child whose parent has died.
constexpr unsigned kChildAlarmSeconds = 60;

// Fixes the user and the four signatures, so that a test varies only the identity and its auth.
int mountWith(const char *authid, const std::string &auth)
{
    return ecryptfs_mount(kUser, authid, kSig, kFnekSig, kMediaSig, kMediaFnekSig, auth.c_str());
}

int updateTo(const char *authid, const std::string &auth)
{
    return ecryptfs_update(kUser, authid, kSig, kFnekSig, kMediaSig, kMediaFnekSig, auth.c_str());
}

// Gives each test a user without directories, keys or mounts, and fresh random passwords and
// marker text. The helpers use ASSERT, which leaves only the helper itself; a test that must stop
// there wraps the call in ASSERT_NO_FATAL_FAILURE.
class UserStorage : public testing::Test {
protected:
    void SetUp() override
    {
        cleanState();
        /* What the device's system prepares before it asks for storage. */
        ASSERT_TRUE(zvvm::makeSystemUserDir(kSystemUserDir));
        // Only the parents are made. /data/user/10 and /data/media/10 stay absent until the first
        // mount, and the planted link test needs the first name to be free.
        ASSERT_TRUE(zvvm::makeDir("/data/user", 0711, zvvm::kSystemUid, zvvm::kSystemUid));
        ASSERT_TRUE(zvvm::makeDir("/data/media", 0770, 1023, 1023));
        password_ = "pw-" + zvvm::randomText(20);
        otherPassword_ = "pw-" + zvvm::randomText(20);
        marker_ = "zv-plaintext-marker-" + zvvm::randomText(24);
    }

    void TearDown() override { cleanState(); }

    // Also run before each test, so leftovers of an aborted run do no harm. The mounts must go
    // before the trees: otherwise the removal would work inside the mounted view and leave the
    // encrypted files below it.
    static void cleanState()
    {
        zvvm::detachAll(kUserDir);
        zvvm::detachAll(kMediaDir);
        zvvm::unlinkUserKeyrings(kKeyring);
        zvvm::removeTree(kUserDir);
        zvvm::removeTree(kMediaDir);
        zvvm::removeTree(kSystemUserDir);
    }

    // Built from marker_ alone, so the expected text can be recomputed at any time. The marker has
    // 44 characters, which makes 400 lines come to 21490 bytes, a little over five extents.
    std::string contents() const { return zvvm::markedLines(marker_, kMarkerRepeats); }

    /* Mounted with the first auth, one file written in each mount. */
    void mountAndWrite()
    {
        // The mount has to be in place before the writes, or the files would land unencrypted in
        // the lower directories.
        ASSERT_EQ(mountWith(kFirstAuthid, password_), kOk);
        ASSERT_TRUE(zvvm::writeFile(std::string(kUserDir) + "/notes.txt", contents()));
        ASSERT_TRUE(zvvm::writeFile(std::string(kMediaDir) + "/photo.raw", contents()));
    }

    void expectFilesInPlain()
    {
        std::string back;
        ASSERT_TRUE(zvvm::readFile(std::string(kUserDir) + "/notes.txt", &back))
            << strerror(errno);
        EXPECT_EQ(back, contents());
        ASSERT_TRUE(zvvm::readFile(std::string(kMediaDir) + "/photo.raw", &back))
            << strerror(errno);
        EXPECT_EQ(back, contents());
    }

    // An unmounted directory gives an entry with an empty type, so this one comparison covers both
    // a missing mount and a wrong file system.
    void expectMounted()
    {
        for (const char *dir : {kUserDir, kMediaDir})
            EXPECT_EQ(zvvm::mountAt(dir).type, "ecryptfs") << dir;
    }

    void expectNothingMounted()
    {
        EXPECT_FALSE(zvvm::isMountPoint(kUserDir));
        EXPECT_FALSE(zvvm::isMountPoint(kMediaDir));
    }

    void unmount()
    {
        ASSERT_EQ(ecryptfs_unmount(kUser), kOk);
        expectNothingMounted();
    }

    /* Names encrypted, contents without the plaintext, in a lower dir. */
    void expectOnlyCiphertext(const char *dir, const std::string &plainName)
    {
        // Call this only with dir unmounted; through the mount the scan would see plain names and
        // contents.
        auto entries = zvvm::scanTree(dir);
        // Without this check an empty directory would pass, because the loop below would compare
        // nothing.
        ASSERT_FALSE(entries.empty()) << dir << " holds nothing";
        // The first 16 characters are the fixed text "zv-plaintext-mar", which starts every line
        // of the contents. A short probe also finds plaintext that survived only in pieces.
        std::string probe = marker_.substr(0, 16);
        for (const auto &entry : entries) {
            // rfind with position 0 can match only at the start, so this tests for a prefix. The
            // scan descends into directories, and each entry is judged by its own name.
            EXPECT_EQ(entry.name.rfind(zvvm::kEncryptedNamePrefix, 0), 0u)
                << dir << ": name not encrypted: " << entry.relativePath;
            EXPECT_EQ(entry.relativePath.find(plainName), std::string::npos)
                << dir << ": plain name visible: " << entry.relativePath;
            EXPECT_FALSE(zvvm::contains(entry.bytes, probe))
                << dir << ": plaintext in " << entry.relativePath;
        }
    }

    std::string password_, otherPassword_, marker_;
};

TEST_F(UserStorage, MountedFilesReadBackInPlainAndLowerHoldsOnlyCiphertext)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWrite());
    expectMounted();
    /* Each mount is keyed by its own pair of signatures. */
    std::string userOptions = zvvm::mountAt(kUserDir).options;
    EXPECT_NE(userOptions.find(std::string("ecryptfs_sig=") + kSig), std::string::npos) << userOptions;
    EXPECT_NE(userOptions.find(std::string("ecryptfs_fnek_sig=") + kFnekSig), std::string::npos)
        << userOptions;
    std::string mediaOptions = zvvm::mountAt(kMediaDir).options;
    EXPECT_NE(mediaOptions.find(std::string("ecryptfs_sig=") + kMediaSig), std::string::npos)
        << mediaOptions;
    EXPECT_NE(mediaOptions.find(std::string("ecryptfs_fnek_sig=") + kMediaFnekSig),
              std::string::npos)
        << mediaOptions;
    EXPECT_GT(zvvm::findUserKeyring(kKeyring), 0);
    ASSERT_NO_FATAL_FAILURE(expectFilesInPlain());

    ASSERT_NO_FATAL_FAILURE(unmount());
    // The same search found the keyring before the unmount, so a negative result here means the
    // unmount removed it.
    EXPECT_LT(zvvm::findUserKeyring(kKeyring), 0) << "keyring still linked after unmount";
    expectOnlyCiphertext(kUserDir, "notes");
    expectOnlyCiphertext(kMediaDir, "photo");
    /* The payload file holds wrapped keys, never the file contents. */
    std::string payload;
    ASSERT_TRUE(zvvm::readFile(kPrimaryPayload, &payload));
    EXPECT_FALSE(zvvm::contains(payload, marker_));
}

TEST_F(UserStorage, RemountOpensOnlyWithTheRightAuth)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWrite());
    ASSERT_NO_FATAL_FAILURE(unmount());

    EXPECT_EQ(mountWith(kFirstAuthid, otherPassword_), kWrongAuth);
    expectNothingMounted();
    // Clears whatever the refused attempt may have left, so that the next mount has to load its
    // keys from the stored files.
    zvvm::unlinkUserKeyrings(kKeyring);

    /* The refused attempt did not damage the stored keys. */
    ASSERT_EQ(mountWith(kFirstAuthid, password_), kOk);
    expectMounted();
    expectFilesInPlain();
}

TEST_F(UserStorage, RepeatedMountReplacesInsteadOfStacking)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWrite());
    ASSERT_EQ(mountWith(kFirstAuthid, password_), kOk);
    // Stacked mounts appear as separate lines in /proc/mounts, so a second layer would be counted
    // as 2.
    EXPECT_EQ(zvvm::mountCount(kUserDir), 1);
    EXPECT_EQ(zvvm::mountCount(kMediaDir), 1);
    ASSERT_NO_FATAL_FAILURE(expectFilesInPlain());
    ASSERT_NO_FATAL_FAILURE(unmount());
    // A layer left behind by the single unmount would still show plain names here.
    expectOnlyCiphertext(kUserDir, "notes");
}

/* mount(2) follows a link in its target: a planted link would put the
 * user's storage, in plain, wherever it points. */
TEST_F(UserStorage, MountPointPlantedAsLinkIsRefused)
{
    const std::string planted = "/data/planted";
    zvvm::removeTree(planted);
    ASSERT_TRUE(zvvm::makeDir(planted, 0777, 0, 0));
    // Works only because a fresh user has no directory of this name yet; symlink does not replace
    // an existing entry.
    ASSERT_EQ(symlink(planted.c_str(), kUserDir), 0) << strerror(errno);

    EXPECT_EQ(mountWith(kFirstAuthid, password_), kMountFailed);
    // The kernel lists a mount under its resolved path, so a followed link would show up as a
    // mount on the planted directory and not on kUserDir.
    EXPECT_FALSE(zvvm::isMountPoint(planted)) << "storage mounted through the link";
    expectNothingMounted();
    zvvm::removeTree(planted);
}

TEST_F(UserStorage, UpdateOfFirstAuthidMovesTheStorageToTheNewAuth)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWrite());
    // The call carries only the new auth, and it is made while the storage is still mounted.
    ASSERT_EQ(updateTo(kFirstAuthid, otherPassword_), kOk);
    /* Re-wrapping leaves the mounted storage alone. */
    ASSERT_NO_FATAL_FAILURE(expectFilesInPlain());
    ASSERT_NO_FATAL_FAILURE(unmount());

    ASSERT_EQ(mountWith(kFirstAuthid, otherPassword_), kOk);
    ASSERT_NO_FATAL_FAILURE(expectFilesInPlain());
    ASSERT_NO_FATAL_FAILURE(unmount());

    // The old auth is tried last, after the new one has proved that the stored keys are intact. A
    // refusal therefore means the auth was replaced, not that the file was damaged.
    EXPECT_EQ(mountWith(kFirstAuthid, password_), kWrongAuth);
    expectNothingMounted();
}

TEST_F(UserStorage, UpdateOfNewAuthidKeepsBothAuths)
{
    const char *pinAuthid = "pin";
    ASSERT_NO_FATAL_FAILURE(mountAndWrite());
    ASSERT_EQ(updateTo(pinAuthid, otherPassword_), kOk);
    ASSERT_NO_FATAL_FAILURE(unmount());
    struct stat st;
    // The second identity gets a payload file of its own beside the primary one, which is why both
    // auths can open the same storage below.
    ASSERT_EQ(stat((std::string(kPayloadDir) + "/pin_payloads").c_str(), &st), 0);

    ASSERT_EQ(mountWith(kFirstAuthid, password_), kOk) << "the old auth no longer opens";
    ASSERT_NO_FATAL_FAILURE(expectFilesInPlain());
    ASSERT_NO_FATAL_FAILURE(unmount());

    ASSERT_EQ(mountWith(pinAuthid, otherPassword_), kOk) << "the new auth does not open";
    ASSERT_NO_FATAL_FAILURE(expectFilesInPlain());
    ASSERT_NO_FATAL_FAILURE(unmount());

    /* Each identity opens with its own auth only. */
    EXPECT_EQ(mountWith(pinAuthid, password_), kWrongAuth);
    expectNothingMounted();
}

TEST_F(UserStorage, OverwriteLocksEveryAuthOut)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWrite());
    ASSERT_NO_FATAL_FAILURE(unmount());
    struct stat before;
    // The size is taken before the overwrite, to show later that the file was filled over its full
    // length and neither cut nor extended.
    ASSERT_EQ(stat(kPrimaryPayload, &before), 0);

    ASSERT_EQ(ecryptfs_overwrite(kUser), kOk);
    std::string payload;
    ASSERT_TRUE(zvvm::readFile(kPrimaryPayload, &payload));
    EXPECT_EQ(payload.size(), static_cast<size_t>(before.st_size));
    EXPECT_EQ(payload, std::string(payload.size(), '\xff'));

    // The auth that used to be right and one that never was must now fail with the same result.
    for (const std::string &auth : {password_, otherPassword_}) {
        EXPECT_EQ(mountWith(kFirstAuthid, auth), kWrongAuth);
        expectNothingMounted();
        zvvm::unlinkUserKeyrings(kKeyring);
    }
    /* A destroyed file is not replaced by a fresh key set either. */
    ASSERT_TRUE(zvvm::readFile(kPrimaryPayload, &payload));
    EXPECT_EQ(payload, std::string(static_cast<size_t>(before.st_size), '\xff'));
    // Only the keys are destroyed; the encrypted files stay where they are.
    expectOnlyCiphertext(kUserDir, "notes");
}

/* A child keeps its working directory and an open file inside the user
 * mount, so a plain unmount fails with EBUSY. */
struct BusyChild {
    pid_t pid = -1;
    int toChild = -1, fromChild = -1;
};

// Runs in the forked child and leaves only through _exit, so the test framework's exit handlers
// and copied output buffers are not run twice. Each failing step has its own exit code, 10 to 14,
// which the parent prints. It sends 'r' once the mount is held, waits for a byte, then answers 'y'
// or 'n'.
[[noreturn]] void busyChildMain(int fromParent, int toParent)
{
    alarm(kChildAlarmSeconds);
    char ok = 'r';
    // The working directory pins the mount, and the relative open below then reaches the file
    // inside it.
    if (chdir(kUserDir) != 0)
        _exit(10);
    int fd = open("notes.txt", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        _exit(11);
    if (write(toParent, &ok, 1) != 1)
        _exit(12);
    char go;
    // Holds the mount busy until the parent has unmounted; the alarm bounds this wait.
    if (read(fromParent, &go, 1) != 1)
        _exit(13);
    /* Detached, not destroyed: what was open stays readable. */
    char buffer[64];
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    char answer = n > 0 ? 'y' : 'n';
    if (write(toParent, &answer, 1) != 1)
        _exit(14);
    _exit(0);
}

// Returns false on a timeout as well as on end of file: a closed pipe makes poll report the
// descriptor, and read then returns 0.
bool readByte(int fd, char *out)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, kChildTimeoutMs) == 1 && read(fd, out, 1) == 1;
}

TEST_F(UserStorage, BusyMountIsDetachedLazily)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWrite());
    int down[2], up[2];
    // One pipe for each direction: down carries the go-ahead to the child, up carries its reports.
    ASSERT_EQ(pipe2(down, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        busyChildMain(down[0], up[1]);
    // The parent must drop its copy of the child's writing end. Otherwise a dead child would not
    // read as end of file, and readByte would wait the full 30 seconds.
    close(down[0]);
    close(up[1]);

    // From here until waitpid results are only recorded. An ASSERT in between would return early
    // and leave the child running.
    char state = 0;
    bool ready = readByte(up[0], &state) && state == 'r';
    int rc = ready ? ecryptfs_unmount(kUser) : -1;
    // Sampled before the go-ahead, while the child still holds its directory and file, so it shows
    // a detach of a busy mount.
    bool mountedAfter = zvvm::isMountPoint(kUserDir) || zvvm::isMountPoint(kMediaDir);
    char go = 'g', answer = 0;
    bool answered = ready && write(down[1], &go, 1) == 1 && readByte(up[0], &answer);
    close(down[1]);
    close(up[0]);
    int status = 0;
    // A child that did not answer may still be blocked, and waitpid would then hang until its
    // alarm.
    if (!answered)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);

    ASSERT_TRUE(ready) << "child could not hold the mount busy, status " << status;
    EXPECT_EQ(rc, kOk);
    EXPECT_FALSE(mountedAfter) << "a busy mount point is still in /proc/mounts";
    EXPECT_TRUE(answered && answer == 'y') << "the open file died with the detach";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_LT(zvvm::findUserKeyring(kKeyring), 0);
}

TEST_F(UserStorage, UnmountMediaLeavesUserStorageAndKeys)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWrite());
    // On success this call returns the length of the media path, here 14 for "/data/media/10", and
    // not kOk.
    EXPECT_EQ(ecryptfs_unmount_media(kUser), static_cast<int>(strlen(kMediaDir)));
    EXPECT_FALSE(zvvm::isMountPoint(kMediaDir));
    EXPECT_EQ(zvvm::mountAt(kUserDir).type, "ecryptfs");
    EXPECT_GT(zvvm::findUserKeyring(kKeyring), 0);
    std::string back;
    ASSERT_TRUE(zvvm::readFile(std::string(kUserDir) + "/notes.txt", &back));
    EXPECT_EQ(back, contents());
    expectOnlyCiphertext(kMediaDir, "photo");
}

} // namespace

namespace {

/* What root's writes and mounts must never reach through a planted link. */
constexpr const char *kVictim = "/data/victim";

/* Contents, mode and owner of every entry below kVictim. */
std::string victimState()
{
    // Builds one line per entry, for example "payloads:33152:0:0:root's own file", where 33152 is
    // a regular file with mode 0600. Comparing two such strings reveals new, removed, changed or
    // re-owned entries. lstat describes a link itself, so a link dropped in here would show as
    // well.
    std::string state;
    for (const auto &entry : zvvm::scanTree(kVictim)) {
        struct stat st{};
        lstat((std::string(kVictim) + "/" + entry.relativePath).c_str(), &st);
        state += entry.relativePath + ":" + std::to_string(st.st_mode) + ":" +
                 std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" +
                 entry.bytes + "\n";
    }
    return state;
}

// The two files sit where a redirected access would look: "payloads" when .Zenvola is the link,
// ".Zenvola/payloads" when the user's system directory is. A write through the link would then
// change a file that victimState covers.
void makeVictim()
{
    zvvm::removeTree(kVictim);
    ASSERT_TRUE(zvvm::makeDir(kVictim, 0700, 0, 0));
    ASSERT_TRUE(zvvm::makeDir(std::string(kVictim) + "/.Zenvola", 0700, 0, 0));
    for (const char *name : {"payloads", ".Zenvola/payloads"}) {
        std::string path = std::string(kVictim) + "/" + name;
        ASSERT_TRUE(zvvm::writeFile(path, "root's own file"));
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
}

// Renames first, because symlink fails on an existing name. The original stays beside it with
// ".moved" added, so the test can put it back.
void swapForLink(const std::string &path)
{
    ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0) << path << strerror(errno);
    ASSERT_EQ(symlink(kVictim, path.c_str()), 0);
}

using PlantedLinks = UserStorage;

/* A link at each level on the way to the keys or a mount point, against
 * a real mount: the mount fails with its Part's value, the link's target
 * is neither written nor mounted on. */
TEST_F(PlantedLinks, LinkAtAnyLevelNeverRedirectsARealMount)
{
    // With replaceFile the file is deleted and a link to the victim's payloads takes its place;
    // otherwise the directory is moved aside and linked to the victim. The expected result depends
    // on the level: -206 for the directories leading to the keys, kWrongAuth for the payload file,
    // kMountFailed for the mount points.
    struct Case {
        const char *level;
        std::string path;
        bool replaceFile;
        int result;
    } cases[] = {
        {"users/<N>", kSystemUserDir, false, -206},
        {".Zenvola", kPayloadDir, false, -206},
        {"payload file", kPrimaryPayload, true, kWrongAuth},
        {"/data/user/<N>", kUserDir, false, kMountFailed},
        {"/data/media/<N>", kMediaDir, false, kMountFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        cleanState();
        for (const char *moved : {"/data/system/users/10.moved", "/data/user/10.moved",
                                  "/data/media/10.moved"})
            zvvm::removeTree(moved);
        zvvm::removeTree(std::string(kPayloadDir) + ".moved");
        ASSERT_TRUE(zvvm::makeDir(kSystemUserDir, 0700, zvvm::kSystemUid, zvvm::kSystemUid));
        // A complete mount and unmount creates the key files and both mount points, so each case
        // has something real to swap.
        ASSERT_EQ(mountWith(kFirstAuthid, password_), kOk);
        ASSERT_NO_FATAL_FAILURE(unmount());
        ASSERT_NO_FATAL_FAILURE(makeVictim());
        if (c.replaceFile) {
            ASSERT_EQ(unlink(c.path.c_str()), 0);
            ASSERT_EQ(symlink((std::string(kVictim) + "/payloads").c_str(), c.path.c_str()), 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(swapForLink(c.path));
        }
        // Taken after the link is planted and before the mount, so a difference can come only from
        // the library's calls.
        const std::string before = victimState();
        EXPECT_EQ(mountWith(kFirstAuthid, password_), c.result);
        EXPECT_FALSE(zvvm::isMountPoint(kVictim)) << "storage mounted on the link's target";
        EXPECT_EQ(victimState(), before);
        // With the link still in place, unmounting must succeed although nothing is mounted.
        EXPECT_EQ(ecryptfs_unmount(kUser), kOk);
        EXPECT_FALSE(zvvm::isMountPoint(kVictim));
        // The link has to go first, since a directory cannot be renamed onto it. In the file case
        // there is no ".moved" entry and the rename simply fails; the next round starts from a
        // clean user.
        unlink(c.path.c_str());
        rename((c.path + ".moved").c_str(), c.path.c_str());
    }
    cleanState();
    zvvm::removeTree(kVictim);
}

/* A process swapping the mount point between the directory and a link
 * while root mounts: the mount lands on the directory that was checked,
 * or fails, and never on the link's target. */
TEST_F(PlantedLinks, MountPointSwappedDuringTheMountNeverMovesIt)
{
    ASSERT_NO_FATAL_FAILURE(makeVictim());
    // Creates the directory that the child will swap.
    ASSERT_EQ(mountWith(kFirstAuthid, password_), kOk);
    ASSERT_NO_FATAL_FAILURE(unmount());
    const std::string real = std::string(kUserDir) + ".real";
    pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        // Stops the endless loop after 300 seconds if the parent dies before killing it.
        alarm(kChildAlarmSeconds * 5);
        for (;;) {
            // A mount point cannot be renamed, so while the storage is mounted this fails and the
            // loop tries again. Swapping resumes once the parent detaches it.
            if (rename(kUserDir, real.c_str()) == 0) {
                symlink(kVictim, kUserDir);
                unlink(kUserDir);
                rename(real.c_str(), kUserDir);
            }
        }
    }
    constexpr int kTries = 150;
    int mounted = 0;
    for (int i = 0; i < kTries; ++i) {
        int rc = mountWith(kFirstAuthid, password_);
        EXPECT_FALSE(zvvm::isMountPoint(kVictim)) << "try " << i << ": mounted on the target";
        // A single try may fail when it meets the link, so failures are not errors; only the
        // successes are counted.
        if (rc == kOk)
            ++mounted;
        zvvm::detachAll(kUserDir);
        // The checked directory may carry either name when the mount lands on it, so both are
        // detached before the next try.
        zvvm::detachAll(real);
        zvvm::detachAll(kVictim);
        zvvm::detachAll(kMediaDir);
    }
    // The child must be gone before the names are repaired, or it would go on moving them.
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    // Does something only if the child died while the link was in place; unlink fails on a
    // directory. The rename below likewise matters only if the directory was left under its other
    // name.
    unlink(kUserDir);
    rename(real.c_str(), kUserDir);
    // Without one successful mount the loop would have shown nothing about where a mount lands.
    EXPECT_GT(mounted, 0);
    zvvm::removeTree(kVictim);
}

/* The source is the descriptor's name, the mount point the real path. */
TEST_F(PlantedLinks, MountinfoShowsTheRealPathAndTheDescriptorAsSource)
{
    ASSERT_EQ(mountWith(kFirstAuthid, password_), kOk);
    for (const char *dir : {kUserDir, kMediaDir}) {
        zvvm::MountEntry entry = zvvm::mountAt(dir);
        EXPECT_EQ(entry.type, "ecryptfs") << dir;
        EXPECT_EQ(entry.source.rfind("/proc/self/fd/", 0), 0u) << entry.source;
    }
}

} // namespace
