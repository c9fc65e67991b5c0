/*
 * Runs the public storage operations (mount, update, overwrite, unmount) and checks what they
 * leave behind: the payload file, the kernel keys, directory attributes, recorded mount calls and
 * log lines. The keys live in real kernel keyrings, while eCryptfs mounts are only recorded by the
 * interposer. Tests that chain several operations call resetInterposer and clearLog in between, so
 * that counts belong to the last step alone. The expected owners of 0 mean that the tests run as
 * root.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ecryptfs/ecryptfs_internal.h"
#include "interpose.h"
#include "libnamespaces.h"
#include "storage_fixture.h"
#include "zv_test_support.h"

namespace ecrtest {
namespace {

// In slot order: slot s of the payload file belongs to entry s - 1. Slot 0 is the master key,
// which is found by name and not by signature.
const char *const kSignatures[] = {kSig, kFnekSig, kMediaSig, kMediaFnekSig};

// The whole option string is compared, so the order of the options matters. 32 key bytes select
// AES-256.
std::string options(const char *sig, const char *fnek)
{
    return std::string("ecryptfs_sig=") + sig + ",ecryptfs_fnek_sig=" + fnek +
           ",ecryptfs_cipher=aes,ecryptfs_key_bytes=32";
}

int systemLog(char priority, const std::string &text)
{
    return zvtest::countLog("system", priority, "eCryptfs", text);
}

using MountTest = StorageTest;

TEST_F(MountTest, FirstMountCreatesKeySetFileAndBothMounts)
{
    ASSERT_EQ(mountPrimary(), 0);

    expectAttributes(payloadDir(), 0701, 1000, 1000);
    EXPECT_TRUE(S_ISREG(statOf(payloadFile()).st_mode));
    expectAttributes(payloadFile(), 0400, 1000, 1000);
    EXPECT_EQ(payloadDirEntries(), std::vector<std::string>{"payloads"});

    std::vector<Bytes> records;
    ASSERT_TRUE(decodeRecords(readBytes(payloadFile()), 5, &records));
    // An assertion, not an expectation: the master key computed below is derived from this record.
    ASSERT_EQ(records[0].size(), 64u);

    // The lookups are nested: the user's keyring hangs in the user keyring, and the keys are
    // searched for inside it.
    long keyring = findKey("keyring", keyringName(), kUserKeyring);
    ASSERT_GT(keyring, 0);
    long master = findKey("user", masterKeyName(), keyring);
    ASSERT_GT(master, 0);
    /* The file keeps R, the keyring R XOR PBKDF2(auth, R). */
    EXPECT_EQ(readKey(master), expectedMasterKey(kAuth, records[0]));
    std::vector<long> keys = {master};
    for (int slot = 1; slot < 5; ++slot) {
        long key = findKey("encrypted", kSignatures[slot - 1], keyring);
        ASSERT_GT(key, 0) << "slot " << slot;
        // Reading an encrypted key gives its sealed text, never the plain key. The file stores
        // that same text, which is what a later mount hands back to the kernel.
        EXPECT_EQ(readKey(key), records[slot]) << "slot " << slot;
        std::string text(records[slot].begin(), records[slot].end());
        // rfind from position 0 is a prefix test. The text starts with the key format, the name of
        // the master key that seals it and the length of the decrypted payload, 64.
        EXPECT_EQ(text.rfind("ecryptfs user:" + masterKeyName() + " 64 ", 0), 0u) << text;
        keys.push_back(key);
    }
    /* Each key restricted; without view permission the kernel will not
     * even describe it. */
    for (long key : keys) {
        // Records with another result than 0 are passed over, so a refused permission change does
        // not count as a restriction.
        bool restricted = false;
        for (const SetPermCall &call : setPermCalls())
            restricted |= call.key == key && call.permissions == kKeyPermissions &&
                          call.result == 0;
        EXPECT_TRUE(restricted) << "key " << key;
        char description[256];
        EXPECT_LT(syscall(SYS_keyctl, KEYCTL_DESCRIBE, key, description, sizeof(description)), 0);
        EXPECT_EQ(errno, EACCES);
    }

    // The data directory is mounted first, the media directory second; the failure tests below
    // rely on this order.
    ASSERT_EQ(mountCalls().size(), 2u);
    EXPECT_EQ(mountCalls()[0].source, userPath());
    EXPECT_EQ(mountCalls()[0].target, userPath());
    EXPECT_EQ(mountCalls()[0].type, "ecryptfs");
    EXPECT_EQ(mountCalls()[0].flags, 0u);
    EXPECT_EQ(mountCalls()[0].data, options(kSig, kFnekSig));
    EXPECT_EQ(mountCalls()[1].source, mediaPath());
    EXPECT_EQ(mountCalls()[1].target, mediaPath());
    EXPECT_EQ(mountCalls()[1].type, "ecryptfs");
    EXPECT_EQ(mountCalls()[1].data, options(kMediaSig, kMediaFnekSig));

    expectAttributes(userPath(), 0771, 1000, 1000);
    expectAttributes(mediaPath(), 0770, 1023, 1023);
}

TEST_F(MountTest, RemountLoadsTheStoredKeysAndOtherAuthMountsNothing)
{
    ASSERT_EQ(mountPrimary(), 0);
    Bytes stored = readBytes(payloadFile());
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    // The keyring is gone after the unmount, so the keys checked after the next mount can only
    // have come from the file.
    EXPECT_LT(findKey("keyring", keyringName(), kUserKeyring), 0);

    resetInterposer();
    ASSERT_EQ(mountPrimary(), 0);
    EXPECT_EQ(readBytes(payloadFile()), stored);
    std::vector<Bytes> records;
    ASSERT_TRUE(decodeRecords(stored, 5, &records));
    long keyring = findKey("keyring", keyringName(), kUserKeyring);
    ASSERT_GT(keyring, 0);
    EXPECT_EQ(readKey(findKey("user", masterKeyName(), keyring)), expectedMasterKey(kAuth, records[0]));
    for (int slot = 1; slot < 5; ++slot)
        EXPECT_GT(findKey("encrypted", kSignatures[slot - 1], keyring), 0);
    EXPECT_EQ(mountCalls().size(), 2u);
    // One for each slot: keys loaded from the file are restricted just like newly made ones.
    EXPECT_EQ(setPermCalls().size(), 5u);

    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    resetInterposer();
    zvtest::clearLog();
    // The master key is R XOR PBKDF2(auth, R), so another auth gives another key. Slot 0 still
    // loads, as nothing in it reveals the mismatch. Slot 1 is sealed with the right master key and
    // the kernel rejects it: the loader returns -101, which the mount reports as -210.
    EXPECT_EQ(mountPrimary("0", kOtherAuth), -210);
    EXPECT_TRUE(mountCalls().empty());
    EXPECT_EQ(systemLog('E', "failed to add key with i=1"), 1);
    EXPECT_EQ(systemLog('E', "ecryptfs_loadkeys() returned rc = -101"), 1);
    // A failed mount must not replace the stored key set, or the right auth could no longer open
    // the data.
    EXPECT_EQ(readBytes(payloadFile()), stored);
    EXPECT_EQ(zvtest::countLogContaining(kOtherAuth), 0);
    EXPECT_EQ(zvtest::countLogContaining(kAuth), 0);
}

TEST_F(MountTest, OtherAuthidGetsAKeySetOfItsOwn)
{
    ASSERT_EQ(mountPrimary(), 0);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    // No payload file exists for this authid yet, so the mount makes a new key set with its own R
    // instead of failing on the other auth.
    ASSERT_EQ(mountPrimary("5", kOtherAuth), 0);
    std::vector<Bytes> primary, other;
    ASSERT_TRUE(decodeRecords(readBytes(payloadFile()), 5, &primary));
    ASSERT_TRUE(decodeRecords(readBytes(payloadFile(kUser, "5")), 5, &other));
    EXPECT_NE(primary[0], other[0]);
    EXPECT_EQ(statOf(payloadFile(kUser, "5")).st_mode & 07777, 0400u);
}

TEST_F(MountTest, MissingAuthIsRefusedBeforeAnyKernelOrFileCall)
{
    EXPECT_EQ(mountPrimary("0", nullptr), -204);
    EXPECT_EQ(systemLog('E', "auth_data is NULL"), 1);
    EXPECT_EQ(keyCallCount(), 0);
    EXPECT_TRUE(mountCalls().empty());
    EXPECT_TRUE(unmountCalls().empty());
    // The payload directory is made early in a first mount; its absence shows that the check on
    // the auth comes before any work on files.
    EXPECT_FALSE(exists(payloadDir()));
}

TEST_F(MountTest, SymlinkedMountPointIsRefusedAsAFailedMount)
{
    // mountsBefore is the number of mounts recorded before the refusal. With the link at the media
    // path, the data directory has already been mounted, hence 1.
    struct Case {
        const char *name;
        std::string link;
        size_t mountsBefore;
    } cases[] = {{"data", userPath(), 0}, {"media", mediaPath(), 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetInterposer();
        zvtest::clearLog();
        std::error_code error;
        // Clears what the previous round or its mount left. The error code overload keeps a
        // missing directory from throwing.
        std::filesystem::remove_all(userPath(), error);
        std::filesystem::remove_all(mediaPath(), error);
        std::filesystem::create_directories("/data/elsewhere");
        // Set explicitly, so that the umask has no say in the mode compared afterwards.
        ASSERT_EQ(chmod("/data/elsewhere", 0700), 0);
        ASSERT_EQ(symlink("/data/elsewhere", c.link.c_str()), 0);

        EXPECT_EQ(mountPrimary(), -212);
        EXPECT_EQ(systemLog('E', "sys/mount() for " + c.link + " failed with errno = " +
                                     strerror(ELOOP)),
                  1);
        EXPECT_EQ(mountCalls().size(), c.mountsBefore);
        // The link's target keeps its mode and owner, so the library neither changed the mode nor
        // the owner through the link.
        expectAttributes("/data/elsewhere", 0700, 0, 0);
        unlink(c.link.c_str());
        // In the media case this also takes back the data mount that succeeded, and in both it
        // drops the keyring before the next round.
        ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    }
}

TEST_F(MountTest, ExistingDataMountPointKeepsItsAttributesMediaIsReset)
{
    ASSERT_EQ(mkdir(userPath().c_str(), 0750), 0);
    ASSERT_EQ(mkdir(mediaPath().c_str(), 0700), 0);
    ASSERT_EQ(mountPrimary(), 0);
    // The data directory keeps 0750 and owner 0, where a newly made one gets 0771 and 1000. The
    // media directory gets its fixed mode and owner whether or not it existed.
    expectAttributes(userPath(), 0750, 0, 0);
    expectAttributes(mediaPath(), 0770, 1023, 1023);
}

/* A file where a directory on the way to the payload file should be: the
 * payload file cannot be examined (ENOTDIR), nothing is made in its place
 * and nothing is mounted. Update and overwrite say the same. */
TEST_F(MountTest, FileInPlaceOfAKeyDirectoryMakesThePayloadFileUnexaminable)
{
    const std::string notADirectory = std::string("call to stat() failed with errno = ") +
                                      strerror(ENOTDIR);
    // Two levels are tried: a file in place of the payload directory, then one in place of its
    // parent.
    for (const std::string &path : {payloadDir(), userSystemDir()}) {
        SCOPED_TRACE(path);
        std::filesystem::remove_all(userSystemDir());
        std::filesystem::create_directories("/data/system/users");
        // Only the first round needs the user directory; in the second, the file written below
        // takes its name.
        if (path == payloadDir())
            std::filesystem::create_directories(userSystemDir());
        writeBytes(path, Bytes(8, 'f'), 0600);
        resetInterposer();
        zvtest::clearLog();
        EXPECT_EQ(mountPrimary(), -207);
        EXPECT_EQ(systemLog('E', notADirectory), 1);
        EXPECT_EQ(zvtest::countLogContaining("fs_prepare_dir"), 0);
        EXPECT_TRUE(mountCalls().empty());
        EXPECT_EQ(readBytes(path), Bytes(8, 'f'));
        EXPECT_TRUE(S_ISREG(statOf(path).st_mode));

        zvtest::clearLog();
        // The log differs by authid: for "0" the failed stat is a warning, while for "7" the error
        // names the primary payload file.
        EXPECT_EQ(updatePrimary("0", kOtherAuth), -207);
        EXPECT_EQ(systemLog('W', notADirectory), 1);
        zvtest::clearLog();
        EXPECT_EQ(updatePrimary("7", kOtherAuth), -207);
        EXPECT_EQ(systemLog('E', notADirectory + " for primary payload file."), 1);
        zvtest::clearLog();
        EXPECT_EQ(ecryptfs_overwrite(kUser), -207);
        EXPECT_EQ(systemLog('E', notADirectory), 1);
        EXPECT_EQ(readBytes(path), Bytes(8, 'f'));
    }
    // The last round leaves a file where the user directory belongs.
    std::filesystem::remove_all(userSystemDir());
}

TEST_F(MountTest, MissingUserDirectoryIsCreatedForTheLock)
{
    // Operations on a user lock this directory, so the mount has to make it before it can take the
    // lock.
    std::filesystem::remove_all(userSystemDir());
    ASSERT_EQ(mountPrimary(), 0);
    expectAttributes(userSystemDir(), 0700, 1000, 1000);
    EXPECT_TRUE(exists(payloadFile()));
}

/* True once process pid sleeps (state S) inside system call number; false
 * when it ends first or 30 s go by. */
bool sleepsInSystemCall(pid_t pid, long number)
{
    std::string proc = "/proc/" + std::to_string(pid);
    // 300000 rounds of 100 microseconds make the 30 seconds; the time spent reading comes on top.
    for (int i = 0; i < 300000; ++i) {
        std::ifstream stat(proc + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return false;
        // The command name stands in parentheses and may contain spaces or a ')' itself, so the
        // last one is looked for. In "12 (a) b) S 1" the state is two characters after it.
        size_t end = line.rfind(')');
        long current = -1;
        std::ifstream syscallFile(proc + "/syscall");
        if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S' &&
            (syscallFile >> current) && current == number)
            return true;
        // A child that has ended but has not been waited for still has its /proc entry, in state
        // Z. Without this test the loop would run its full time.
        if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'Z')
            return false;
        usleep(100);
    }
    return false;
}

TEST_F(MountTest, StorageOperationsOnOneUserWaitForEachOther)
{
    ASSERT_EQ(mountPrimary(), 0);
    Bytes stored = readBytes(payloadFile());
    // The library's lock is an flock on this directory, so holding one here stands for another
    // operation in progress.
    int lock = open(userSystemDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An flock belongs to the open file that fork shares, and ends when the last descriptor
        // for it closes. If the child kept its copy, the parent's close would release nothing and
        // the child would wait for ever.
        close(lock); /* the child's own flock must wait for the parent's */
        // _exit leaves without running the exit handlers and buffered output that the child
        // inherited from the test program.
        _exit(ecryptfs_overwrite(kUser) == 0 ? 0 : 1);
    }
    /* The child is known to wait once it sleeps inside flock itself. */
    EXPECT_TRUE(sleepsInSystemCall(child, SYS_flock)) << "overwrite did not wait for the lock";
    EXPECT_EQ(readBytes(payloadFile()), stored);
    close(lock);
    EXPECT_EQ(zvtest::waitChild(child), 0) << "overwrite did not finish after the lock was released";
    // Overwriting keeps the file's size and sets every byte to 0xff.
    EXPECT_EQ(readBytes(payloadFile()), Bytes(stored.size(), 0xff));
}

/* User ids and authids become path components and key names. */
TEST_F(MountTest, BadUserIdsAndAuthidsAreRefusedBeforeAnyCall)
{
    // Only one to ten decimal digits pass. "12345678901" has eleven; the signs, spaces, hex prefix
    // and path parts are each refused.
    const char *badUsers[] = {nullptr, "", "abc", "1/2", "..", ".", "12345678901", "-1", " 1",
                              "1 ", "7301/../../x", "0x1"};
    for (const char *user : badUsers) {
        SCOPED_TRACE(user ? std::string("user \"") + user + "\"" : "null user");
        resetInterposer();
        zvtest::clearLog();
        EXPECT_EQ(ecryptfs_mount(user, "0", kSig, kFnekSig, kMediaSig, kMediaFnekSig, kAuth), -203);
        EXPECT_EQ(ecryptfs_update(user, "0", kSig, kFnekSig, kMediaSig, kMediaFnekSig, kAuth),
                  -203);
        EXPECT_EQ(ecryptfs_overwrite(user), -203);
        EXPECT_EQ(ecryptfs_unmount(user), -213);
        EXPECT_EQ(ecryptfs_unmount_media(user), -213);
        EXPECT_EQ(systemLog('E', "external/libnamespaces/src/ecryptfs:1321 failure writing to string"),
                  1);
        EXPECT_EQ(systemLog('E', "external/libnamespaces/src/ecryptfs:1345 failure writing to string"),
                  1);
        EXPECT_EQ(keyCallCount(), 0);
        EXPECT_TRUE(mountCalls().empty());
        EXPECT_TRUE(unmountCalls().empty());
    }
    // An authid becomes part of a file name, so a slash or a dot name could lead out of the
    // payload directory.
    const char *badAuthids[] = {nullptr, "", "/", "a/b", ".", "..", "../payloads"};
    for (const char *authid : badAuthids) {
        SCOPED_TRACE(authid ? std::string("authid \"") + authid + "\"" : "null authid");
        resetInterposer();
        EXPECT_EQ(mountPrimary(authid), -203);
        EXPECT_EQ(updatePrimary(authid, kOtherAuth), -203);
        EXPECT_EQ(keyCallCount(), 0);
        EXPECT_TRUE(mountCalls().empty());
    }
    EXPECT_FALSE(exists(payloadDir()));
    /* Ten digits are a user id. */
    resetInterposer();
    // Nothing is mounted for this user and the result is still 0, so unmounting is no error in
    // that case. The attempt is recorded, data directory first.
    EXPECT_EQ(ecryptfs_unmount("1234567890"), 0);
    ASSERT_FALSE(unmountCalls().empty());
    EXPECT_EQ(unmountCalls()[0].target, "/data/user/1234567890");
}

TEST_F(MountTest, RemovableVariantUsesThreeRecordsOneMountAndItsOwnNames)
{
    const std::string directory = "/data/removable_" + std::string(kUser);
    ASSERT_EQ(create_user_dir(directory.c_str()), 0);
    EXPECT_EQ(statOf(directory).st_mode & 07777, 0755u);
    EXPECT_EQ(systemLog('I', "Created user directory " + directory), 1);
    zvtest::clearLog();
    // An existing directory is a success and leaves the log empty.
    EXPECT_EQ(create_user_dir(directory.c_str()), 0);
    EXPECT_TRUE(zvtest::readLog().empty());

    // Makes the payload directory and a primary keyring, against which the separation is checked
    // at the end.
    ASSERT_EQ(mountPrimary(), 0);
    resetInterposer();
    // The null media signatures and null media path leave three records (master key, content key,
    // file name key) and a single mount. The last argument selects the removable names.
    ASSERT_EQ(do_ecryptfs_mount(kUser, kSig, kFnekSig, nullptr, nullptr, kAuth,
                                payloadDir().c_str(), removablePayloadFile().c_str(),
                                directory.c_str(), nullptr, "ecryptfs_vfat", true),
              0);
    std::vector<Bytes> records;
    ASSERT_TRUE(decodeRecords(readBytes(removablePayloadFile()), 3, &records));
    long keyring = findKey("keyring", keyringName() + "_removable", kUserKeyring);
    ASSERT_GT(keyring, 0);
    long master = findKey("user", keyringName() + "_mk_removable", keyring);
    ASSERT_GT(master, 0);
    EXPECT_EQ(readKey(master), expectedMasterKey(kAuth, records[0]));
    for (int slot = 1; slot < 3; ++slot) {
        std::string text(records[slot].begin(), records[slot].end());
        // The sealed keys name the removable master key, so they cannot be opened with the primary
        // one.
        EXPECT_EQ(text.rfind("ecryptfs user:" + keyringName() + "_mk_removable 64 ", 0), 0u) << text;
    }
    EXPECT_EQ(setPermCalls().size(), 3u);
    ASSERT_EQ(mountCalls().size(), 1u);
    EXPECT_EQ(mountCalls()[0].target, directory);
    EXPECT_EQ(mountCalls()[0].type, "ecryptfs_vfat");
    EXPECT_EQ(mountCalls()[0].data, options(kSig, kFnekSig));

    resetInterposer();
    do_ecryptfs_unmount(kUser, directory.c_str(), nullptr, true);
    ASSERT_EQ(unmountCalls().size(), 1u);
    EXPECT_EQ(unmountCalls()[0].target, directory);
    // Unmounting removes the removable keyring only; the user's primary keys stay usable.
    EXPECT_LT(findKey("keyring", keyringName() + "_removable", kUserKeyring), 0);
    EXPECT_GT(findKey("keyring", keyringName(), kUserKeyring), 0);
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace ecrtest
