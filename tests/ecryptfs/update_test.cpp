/*
 * Checks how payload files are re-wrapped for a new credential, destroyed by the overwrite, and
 * put in place. Tests mount first, because an update takes the keys from the live keyring, then
 * run the operation and compare return code, log, file bytes and directory entries. Whether a
 * credential really works is shown by mounting with it again. The later tests make single writes,
 * key calls, syncs or renames fail and demand that the old file stays usable or that no file is
 * left. The log is cleared between steps since its lines are counted exactly.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "fault_layer.h"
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

Bytes masterKeyNow()
{
    // Without the keyring the result is empty, which cannot equal a 64-byte expected key, so a
    // missing keyring fails a comparison instead of passing unnoticed.
    long keyring = findKey("keyring", keyringName(), kUserKeyring);
    return keyring > 0 ? readKey(findKey("user", masterKeyName(), keyring)) : Bytes();
}

/* Mounts with auth and unmounts again: whether that credential opens the
 * file of authid. */
int opens(const char *authid, const char *auth)
{
    // The unmount must succeed even after a refused mount. It also removes the keyring, so one
    // attempt leaves no keys that could help the next.
    int rc = mountPrimary(authid, auth);
    EXPECT_EQ(ecryptfs_unmount(kUser), 0);
    return rc;
}

using UpdateTest = StorageTest;

TEST_F(UpdateTest, PrimaryRewrapOpensWithTheNewAuthOnly)
{
    ASSERT_EQ(mountPrimary(), 0);
    Bytes before = readBytes(payloadFile());
    zvtest::clearLog();
    ASSERT_EQ(updatePrimary("0", kOtherAuth), 0);
    EXPECT_EQ(systemLog('I', "ecryptfs_update called authid is: 0"), 1);
    // The new credential must not appear anywhere in the log.
    EXPECT_EQ(zvtest::countLogContaining(kOtherAuth), 0);
    Bytes after = readBytes(payloadFile());
    std::vector<Bytes> records;
    // True only if the file holds exactly five records with nothing after them. The first one is
    // the random part that the master key is derived from.
    ASSERT_TRUE(decodeRecords(after, 5, &records));
    EXPECT_NE(after, before);
    // The update must renew the master key in the live keyring along with the file, otherwise the
    // running session and the disk would disagree.
    EXPECT_EQ(masterKeyNow(), expectedMasterKey(kOtherAuth, records[0]));
    expectAttributes(payloadFile(), 0400, 1000, 1000);
    EXPECT_EQ(payloadDirEntries(), std::vector<std::string>{"payloads"});
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);

    // Both directions are needed: the second shows that the old credential was replaced and not
    // merely joined by another.
    EXPECT_EQ(opens("0", kOtherAuth), 0);
    EXPECT_EQ(opens("0", kAuth), -210);
}

TEST_F(UpdateTest, NewAuthidGetsItsOwnFileFromTheKeyringAndBothAuthsOpen)
{
    ASSERT_EQ(mountPrimary(), 0);
    Bytes primary = readBytes(payloadFile());
    zvtest::clearLog();
    ASSERT_EQ(updatePrimary("7", kOtherAuth), 0);
    // The missing file of authid 7 is an expected case: it is logged as a warning, and the update
    // goes on to create the file.
    EXPECT_EQ(systemLog('W', std::string("call to stat() failed with errno = ") + strerror(ENOENT)),
              1);
    // Adding an authid must leave the file of authid 0 untouched, byte for byte.
    EXPECT_EQ(readBytes(payloadFile()), primary);
    expectAttributes(payloadFile(kUser, "7"), 0400, 1000, 1000);
    std::vector<Bytes> records;
    ASSERT_TRUE(decodeRecords(readBytes(payloadFile(kUser, "7")), 5, &records));
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);

    EXPECT_EQ(opens("0", kAuth), 0);
    EXPECT_EQ(opens("7", kOtherAuth), 0);
    // Each file is bound to its own credential; the one that opens authid 0 is refused for authid
    // 7.
    EXPECT_EQ(opens("7", kAuth), -210);

    /* An existing file of that authid is re-wrapped in place, no copy. */
    ASSERT_EQ(mountPrimary("7", kOtherAuth), 0);
    zvtest::clearLog();
    ASSERT_EQ(updatePrimary("7", kAuth), 0);
    // No stat failure was logged, so the update found the file and did not go through the creation
    // seen above.
    EXPECT_EQ(zvtest::countLogContaining("call to stat() failed"), 0);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(opens("7", kAuth), 0);
}

/* Nothing may change unless every key to re-wrap is in the keyring. */
TEST_F(UpdateTest, MissingKeysAreFoundOutBeforeAnythingChanges)
{
    ASSERT_EQ(mountPrimary(), 0);
    const Bytes stored = readBytes(payloadFile());
    const Bytes master = masterKeyNow();
    // Only the last of the four signatures is bad. An update that re-wrapped keys as it found them
    // would have handled the others already, so unchanged files show that all keys were looked up
    // first.
    struct Case {
        const char *name;
        const char *mediaFnekSig;
        const char *authid;
        std::string message;
    } cases[] = {
        {"null signature", nullptr, "0", "findkey() returned keyid = -1"},
        {"unknown signature", "0000000000000000", "0", "findkey() returned keyid = -1"},
        {"null signature, new authid", nullptr, "9", "findkey() returned keyid = -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::clearLog();
        // Every case must fail with the same code, whether the signature is null or unknown and
        // whether the file exists or would be new.
        EXPECT_EQ(ecryptfs_update(kUser, c.authid, kSig, kFnekSig, kMediaSig, c.mediaFnekSig,
                                  kOtherAuth),
                  -209);
        EXPECT_EQ(systemLog('E', c.message), 1);
        EXPECT_EQ(readBytes(payloadFile()), stored);
        EXPECT_FALSE(exists(payloadFile(kUser, "9")));
        // The live master key must stay as well: a changed one would no longer fit the unchanged
        // file.
        EXPECT_EQ(masterKeyNow(), master);
    }

    /* A failed mount replaced the live keyring with one holding a wrong
     * master key and no encrypted keys. */
    EXPECT_EQ(mountPrimary("0", kOtherAuth), -210);
    zvtest::clearLog();
    // The keyring exists here but lacks the keys to re-wrap, so the update has to fail just as it
    // does for a bad signature.
    EXPECT_EQ(updatePrimary("0", kOtherAuth), -209);
    EXPECT_EQ(readBytes(payloadFile()), stored);

    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    zvtest::clearLog();
    EXPECT_EQ(updatePrimary("0", kOtherAuth), -209);
    // This message names the keyring, not a key: after the unmount the keyring itself is gone.
    EXPECT_EQ(systemLog('E', "findkey() returned keyringid = -1"), 1);
    EXPECT_EQ(readBytes(payloadFile()), stored);
    // After all the refused updates the first credential still opens the file.
    EXPECT_EQ(opens("0", kAuth), 0);
}

TEST_F(UpdateTest, MissingFilesAndAuth)
{
    // A null auth is refused before anything else; the zero count below shows that no key call was
    // made.
    EXPECT_EQ(updatePrimary("0", nullptr), -204);
    EXPECT_EQ(systemLog('E', "auth_data is NULL"), 1);
    EXPECT_EQ(keyCallCount(), 0);

    zvtest::clearLog();
    // Nothing was mounted in this test, so there is no payload file yet. For authid 0 this gives
    // only the warning.
    EXPECT_EQ(updatePrimary("0", kOtherAuth), -207);
    EXPECT_EQ(systemLog('W', std::string("call to stat() failed with errno = ") + strerror(ENOENT)),
              1);
    zvtest::clearLog();
    // For another authid the primary file is needed as the source, so its absence adds an error
    // line of its own.
    EXPECT_EQ(updatePrimary("3", kOtherAuth), -207);
    EXPECT_EQ(systemLog('E', std::string("call to stat() failed with errno = ") + strerror(ENOENT) +
                                 " for primary payload file."),
              1);
    EXPECT_EQ(keyCallCount(), 0);

    std::filesystem::remove_all(userSystemDir());
    EXPECT_EQ(updatePrimary("0", kOtherAuth), -207);
    EXPECT_EQ(ecryptfs_overwrite(kUser), -207);
    // Neither call may create the user's directory as a side effect.
    EXPECT_FALSE(exists(userSystemDir()));
}

/* Whenever the payload file cannot be examined, because the directories on
 * the way cannot be opened for any reason, the update says so as for a
 * failed stat. */
TEST_F(UpdateTest, UnopenableKeyDirectoriesGiveTheStatWarning)
{
    ASSERT_EQ(mountPrimary(), 0);
    const Bytes stored = readBytes(payloadFile());
    // The three directories on the way to the payload file. With three errors and two authids this
    // makes 18 combinations.
    const std::string levels[] = {"/data", std::string("/") + kUser, "/.Zenvola"};
    for (const std::string &level : levels) {
        for (int error : {EIO, ENOSPC, EAGAIN}) {
            for (const char *authid : {"0", "7"}) {
                SCOPED_TRACE(level + " " + strerror(error) + " authid " + authid);
                zvtest::clearLog();
                armFault(FaultCall::Openat, 1, error, level);
                EXPECT_EQ(updatePrimary(authid, kOtherAuth), -207);
                // Confirms that the fault was really hit; otherwise the checks could say nothing
                // about this directory level.
                EXPECT_TRUE(firedFault().fired);
                disarmFault();
                EXPECT_EQ(systemLog('W', std::string("call to stat() failed with errno = ") +
                                             strerror(error)),
                          1);
                // strcmp picks the expected count: no such line for authid "0", one for "7", where
                // the primary file is examined as well.
                EXPECT_EQ(systemLog('E', std::string("call to stat() failed with errno = ") +
                                             strerror(error) + " for primary payload file."),
                          strcmp(authid, "0") == 0 ? 0 : 1);
                EXPECT_EQ(readBytes(payloadFile()), stored);
                EXPECT_FALSE(exists(payloadFile(kUser, "7")));
            }
        }
    }
    /* The overwrite reports the same with its error line. */
    zvtest::clearLog();
    armFault(FaultCall::Openat, 1, EIO, "/.Zenvola");
    EXPECT_EQ(ecryptfs_overwrite(kUser), -207);
    disarmFault();
    EXPECT_EQ(systemLog('E', std::string("call to stat() failed with errno = ") + strerror(EIO)),
              1);
    EXPECT_EQ(readBytes(payloadFile()), stored);
}

using OverwriteTest = StorageTest;

TEST_F(OverwriteTest, OverwrittenFileStaysDestroyedAndNoMountMakesNewKeys)
{
    ASSERT_EQ(mountPrimary(), 0);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    // Taken before the overwrite, to show that the file is filled over its whole length and
    // neither cut nor extended.
    size_t size = readBytes(payloadFile()).size();
    ASSERT_EQ(ecryptfs_overwrite(kUser), 0);
    EXPECT_EQ(readBytes(payloadFile()), Bytes(size, 0xff));
    EXPECT_EQ(statOf(payloadFile()).st_uid, 1000u);

    // Clears the mounts recorded so far, so the empty list below speaks for the two refused
    // attempts.
    resetInterposer();
    EXPECT_EQ(mountPrimary(), -210);
    EXPECT_EQ(mountPrimary("0", kOtherAuth), -210);
    EXPECT_TRUE(mountCalls().empty());
    // A destroyed file still counts as present. Were it taken for missing, a mount would create
    // new keys in its place.
    EXPECT_EQ(readBytes(payloadFile()), Bytes(size, 0xff));
    EXPECT_EQ(payloadDirEntries(), std::vector<std::string>{"payloads"});
}

TEST_F(OverwriteTest, MissingEmptyAndLinkedFilesAreRefused)
{
    // The directory exists without a payload file, so the failure is a plain ENOENT.
    ASSERT_EQ(mkdir(payloadDir().c_str(), 0701), 0);
    EXPECT_EQ(ecryptfs_overwrite(kUser), -207);
    EXPECT_EQ(systemLog('E', std::string("call to stat() failed with errno = ") + strerror(ENOENT)),
              1);

    // An empty file passes the checks on the file itself but cannot be mapped, as mmap refuses a
    // length of zero; hence a different code.
    writeBytes(payloadFile(), {});
    EXPECT_EQ(ecryptfs_overwrite(kUser), -219);
    EXPECT_EQ(systemLog('E', "Unable to mmap file " + payloadFile()), 1);

    unlink(payloadFile().c_str());
    const std::string victim = "/data/victim";
    writeBytes(victim, Bytes(32, 'v'), 0600);
    // Following this link would fill the other file with 0xff, so its bytes are compared
    // afterwards.
    ASSERT_EQ(symlink(victim.c_str(), payloadFile().c_str()), 0);
    EXPECT_EQ(ecryptfs_overwrite(kUser), -207);
    EXPECT_EQ(readBytes(victim), Bytes(32, 'v'));
    unlink(victim.c_str());
}

/* Root fills and re-owns only a payload file that is what it seems: one
 * name, owned by root or the system user. Anything else is refused as a
 * file that cannot be opened, and left exactly as it was. */
TEST_F(OverwriteTest, HardLinkedOrStrangersPayloadFileIsRefusedAndLeftAlone)
{
    ASSERT_EQ(mountPrimary(), 0);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    const Bytes stored = readBytes(payloadFile());
    const std::string other = "/data/other_file";
    // The expected errno also selects the setup in the loop: EMLINK builds the hard link, EPERM
    // the file with a foreign owner.
    struct Case {
        const char *name;
        int error;
    } cases[] = {{"hard-linked name", EMLINK}, {"stranger's file", EPERM}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::clearLog();
        std::string victim = payloadFile();
        if (c.error == EMLINK) {
            /* The payload name is a second name of another file. */
            writeBytes(other, Bytes(48, 'o'), 0640);
            ASSERT_EQ(chown(other.c_str(), 2000, 2000), 0);
            ASSERT_EQ(unlink(payloadFile().c_str()), 0);
            ASSERT_EQ(link(other.c_str(), payloadFile().c_str()), 0);
            // Both names lead to one inode, so checking the other name shows whether the overwrite
            // reached the shared data.
            victim = other;
        } else {
            // writeBytes removes the old name first, so this is a new file with a single link, and
            // only its owner can be the reason for the refusal.
            writeBytes(payloadFile(), stored, 0400);
            ASSERT_EQ(chown(payloadFile().c_str(), 2000, 2000), 0);
        }
        const Bytes before = readBytes(victim);
        // Mode and owner are taken right before the call, so the comparison also catches a refusal
        // that comes after the file was re-owned.
        const struct stat st = statOf(victim);
        EXPECT_EQ(ecryptfs_overwrite(kUser), -207);
        EXPECT_EQ(systemLog('E', std::string("open() returned -1, errno = ") + strerror(c.error)),
                  1);
        EXPECT_EQ(readBytes(victim), before);
        expectAttributes(victim, st.st_mode & 07777, st.st_uid, st.st_gid);
        // Drops the second name. In the other case the file does not exist and the failing call
        // does no harm.
        unlink(other.c_str());
    }
    /* The system user's own file is filled and stays the system user's. */
    writeBytes(payloadFile(), stored, 0400);
    ASSERT_EQ(chown(payloadFile().c_str(), 1000, 1000), 0);
    EXPECT_EQ(ecryptfs_overwrite(kUser), 0);
    EXPECT_EQ(readBytes(payloadFile()), Bytes(stored.size(), 0xff));
    expectAttributes(payloadFile(), 0400, 1000, 1000);
    /* A root-owned one is given to the system user, as ever. */
    writeBytes(payloadFile(), stored, 0400);
    // writeBytes has made a new file, so the owner set for the previous step no longer applies.
    EXPECT_EQ(ecryptfs_overwrite(kUser), 0);
    expectAttributes(payloadFile(), 0400, 1000, 1000);
}

/* A failed or interrupted creation or re-wrap must never leave a file that
 * locks the user out. */
using AtomicPublicationTest = StorageTest;

/* The process's file-creation mask in force for one scope. */
struct ScopedUmask {
    // umask returns the previous mask while setting the new one, and the destructor puts that one
    // back. This holds even when a failed ASSERT leaves the scope early, so later tests do not
    // inherit the mask.
    explicit ScopedUmask(mode_t mask) : saved(umask(mask)) {}
    ~ScopedUmask() { umask(saved); }
    mode_t saved;
};

/* A draft is created under the caller's umask: whatever that mask takes
 * away, the published file has exactly its own mode. */
TEST_F(AtomicPublicationTest, PayloadFilesHaveTheirModeWhateverTheUmask)
{
    // The second mask is the harder case: 0077 takes nothing from 0400, while 0777 would turn it
    // into 0000.
    for (mode_t mask : {mode_t(0077), mode_t(0777)}) {
        char trace[16];
        snprintf(trace, sizeof(trace), "umask %04o", static_cast<unsigned>(mask));
        SCOPED_TRACE(trace);
        // Each mask starts from a first mount. The directories are made before the mask is set, so
        // their own modes do not suffer from it.
        unlinkKeyrings(keyringName());
        std::filesystem::remove_all(userSystemDir());
        std::filesystem::create_directories(userSystemDir());
        {
            ScopedUmask scoped(mask);
            ASSERT_EQ(mountPrimary(), 0) << "created";
            expectAttributes(payloadFile(), 0400, 1000, 1000);
            ASSERT_EQ(updatePrimary("0", kOtherAuth), 0) << "replaced";
            expectAttributes(payloadFile(), 0400, 1000, 1000);
            ASSERT_EQ(updatePrimary("5", kAuth), 0) << "new name";
            expectAttributes(payloadFile(nullptr, "5"), 0400, 1000, 1000);
        }
    }
}

TEST_F(AtomicPublicationTest, FailedFirstMountLeavesNoPayloadFile)
{
    // The same search runs over payload writes and over key calls, each counted on its own.
    enum Switch { kWrite, kKeyCall } switches[] = {kWrite, kKeyCall};
    for (Switch which : switches) {
        // Fails call 1, then 2, and so on until the operation finishes before reaching the nth.
        // Every counted call gets its turn without the test knowing how many there are.
        int n = 1;
        for (; n < 100; ++n) {
            SCOPED_TRACE((which == kWrite ? "write " : "key call ") + std::to_string(n));
            // Removes what the previous round left, so that each attempt is again a first mount
            // that creates keys.
            std::error_code error;
            std::filesystem::remove_all(payloadDir(), error);
            unlinkKeyrings(keyringName());
            if (which == kWrite)
                failNthPayloadWrite(n);
            else
                failNthKeyCall(n);
            int rc = mountPrimary();
            // Has to be read before the reset below.
            bool injected = injectedFailure();
            resetInterposer();
            // No call was left to fail, so this mount ran undisturbed and must succeed. It stays
            // mounted for the unmount after the loop.
            if (!injected) {
                EXPECT_EQ(rc, 0);
                break;
            }
            ASSERT_EQ(ecryptfs_unmount(kUser), 0);
            if (rc == 0) {
                /* An ignored call (a permission change): the file is whole. */
                EXPECT_EQ(opens("0", kAuth), 0);
                continue;
            }
            /* No file, no draft: the next mount starts afresh. */
            EXPECT_FALSE(exists(payloadFile()));
            EXPECT_TRUE(payloadDirEntries().empty());
        }
        // n ends one past the last call that failed, so at least five calls were tried. A smaller
        // number would mean the injection missed most of the work.
        EXPECT_GT(n, 5);
        ASSERT_EQ(ecryptfs_unmount(kUser), 0);
        EXPECT_EQ(opens("0", kAuth), 0);
    }

    std::filesystem::remove_all(payloadDir());
    // Now the publishing step itself fails, when the draft is already complete; the draft must be
    // cleaned up as well.
    failLink(true);
    EXPECT_EQ(mountPrimary(), -206);
    failLink(false);
    EXPECT_TRUE(payloadDirEntries().empty());
}

/* Each payload file reaches its name only whole and durable: its records
 * written, the file synced, then the one publishing call (a rename that
 * never replaces for a new file, link where the kernel lacks it, a
 * replacing rename for an update), then the directory synced. */
TEST_F(AtomicPublicationTest, EveryPayloadFileIsWrittenSyncedPublishedAndItsDirectorySynced)
{
    // For "payloads" and "rename" this gives "write payloads.tmp", "fsync payloads.tmp", "rename
    // payloads.tmp payloads", "fsync .".
    auto expected = [](const std::string &name, const std::string &publish) {
        return std::vector<std::string>{"write " + name + ".tmp", "fsync " + name + ".tmp",
                                        publish + " " + name + ".tmp " + name, "fsync ."};
    };
    struct Case {
        const char *what;
        std::function<int()> operation;
        std::vector<std::string> steps;
    } cases[] = {
        {"first mount", [] { return mountPrimary(); }, expected("payloads", "rename-noreplace")},
        {"first mount without renameat2",
         [] {
             // Switched inside the operation, so only this mount does without the call and the
             // later cases have it again.
             withoutRenameat2(true);
             int rc = mountPrimary();
             withoutRenameat2(false);
             return rc;
         },
         expected("payloads", "link")},
        {"update of authid 0", [] { return updatePrimary("0", kOtherAuth); },
         expected("payloads", "rename")},
        {"update of a new authid", [] { return updatePrimary("7", kOtherAuth); },
         expected("7_payloads", "rename-noreplace")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A match at position 0 is a prefix test, true for both first mounts. The updates skip the
        // cleanup because they need the file and keys of the cases before them, so the order of
        // the table matters.
        if (std::string(c.what).rfind("first mount", 0) == 0) {
            std::error_code error;
            std::filesystem::remove_all(payloadDir(), error);
            unlinkKeyrings(keyringName());
        }
        // Started after the cleanup, so the trace holds only the operation's own calls.
        startTrace();
        EXPECT_EQ(c.operation(), 0);
        stopTrace();
        EXPECT_EQ(atomicWriteSteps(payloadDir()), c.steps);
    }
}

/* The directory's fsync comes after the file has its name: a failure there
 * is logged, and the answer is the one that matches the disk. */
TEST_F(AtomicPublicationTest, FailedDirectorySyncAfterPublishingIsLoggedNotReported)
{
    const std::string line = " is in place, but fsync() of its directory failed with errno = " +
                             std::string(strerror(EIO));
    // Stays on for the mount and both updates, so creating, adding and replacing a file are all
    // covered.
    failFsyncOfDirectory(true);
    EXPECT_EQ(mountPrimary(), 0);
    EXPECT_EQ(systemLog('E', "payloads" + line), 1);
    zvtest::clearLog();
    EXPECT_EQ(updatePrimary("7", kOtherAuth), 0);
    EXPECT_EQ(systemLog('E', "7_payloads" + line), 1);
    zvtest::clearLog();
    EXPECT_EQ(updatePrimary("0", kOtherAuth), 0);
    EXPECT_EQ(systemLog('E', "payloads" + line), 1);
    // Confirms that the directory syncs really failed and the successes above were not undisturbed
    // runs.
    EXPECT_TRUE(injectedFailure());
    failFsyncOfDirectory(false);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    // The reported success has to be true on disk: both files open with the credential they were
    // given last.
    EXPECT_EQ(opens("0", kOtherAuth), 0);
    EXPECT_EQ(opens("7", kOtherAuth), 0);
}

/* A file that could not be synced never gets its name: the operation fails
 * as for a record that could not be written, and the old file stays. */
TEST_F(AtomicPublicationTest, FailedFileSyncBeforePublishingFailsTheOperation)
{
    const std::string writeFailed = "error writing key payload to file, rc = -1";
    failFsyncOfFile(true);
    // The draft was written but not synced. The mount must fail and leave neither file nor draft,
    // or a later mount would find a file that may not be durable.
    EXPECT_EQ(mountPrimary(), -206);
    EXPECT_EQ(systemLog('E', writeFailed), 1);
    EXPECT_EQ(systemLog('E', "ecryptfs_createkeys() returned rc = -1"), 1);
    EXPECT_TRUE(payloadDirEntries().empty());
    failFsyncOfFile(false);

    // The first mount needs working syncs; the fault returns only for the updates.
    ASSERT_EQ(mountPrimary(), 0);
    const Bytes stored = readBytes(payloadFile());
    failFsyncOfFile(true);
    // Authid 0 would replace a file and 7 would add one. In both cases the directory must end up
    // with just the old file.
    for (const char *authid : {"0", "7"}) {
        SCOPED_TRACE(authid);
        zvtest::clearLog();
        EXPECT_EQ(updatePrimary(authid, kOtherAuth), -218);
        EXPECT_EQ(systemLog('E', writeFailed), 1);
        EXPECT_EQ(readBytes(payloadFile()), stored);
        EXPECT_EQ(payloadDirEntries(), std::vector<std::string>{"payloads"});
    }
    failFsyncOfFile(false);
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(opens("0", kAuth), 0);
}

TEST_F(AtomicPublicationTest, LeftoverOrPlantedDraftIsReplacedNotFollowed)
{
    const std::string victim = "/data/victim";
    writeBytes(victim, Bytes(16, 'v'), 0600);
    ASSERT_EQ(mkdir(payloadDir().c_str(), 0701), 0);
    const std::string draft = payloadFile() + ".tmp";
    // The draft's name already leads to another file. Opening it for writing without removing it
    // first would put the records into that file.
    ASSERT_EQ(symlink(victim.c_str(), draft.c_str()), 0);
    ASSERT_EQ(mountPrimary(), 0);
    EXPECT_EQ(readBytes(victim), Bytes(16, 'v'));
    // The planted link is gone too, so the draft name was reused and then renamed away.
    EXPECT_EQ(payloadDirEntries(), std::vector<std::string>{"payloads"});
    ASSERT_EQ(ecryptfs_unmount(kUser), 0);
    EXPECT_EQ(opens("0", kAuth), 0);
    unlink(victim.c_str());
}

TEST_F(AtomicPublicationTest, FailedRewrapKeepsTheOldFileLoadable)
{
    ASSERT_EQ(mountPrimary(), 0);
    Bytes stored = readBytes(payloadFile());
    enum Switch { kWrite, kKeyCall } switches[] = {kWrite, kKeyCall};
    for (Switch which : switches) {
        // Same search as for the first mount, but against a file that must survive every failed
        // attempt.
        int n = 1;
        for (; n < 100; ++n) {
            SCOPED_TRACE((which == kWrite ? "write " : "key call ") + std::to_string(n));
            if (which == kWrite)
                failNthPayloadWrite(n);
            else
                failNthKeyCall(n);
            int rc = updatePrimary("0", kOtherAuth);
            bool injected = injectedFailure();
            resetInterposer();
            if (!injected) {
                EXPECT_EQ(rc, 0);
                break;
            }
            // Stricter than the first mount, where a failed call could be ignored: here each
            // failed call must make the update fail.
            ASSERT_NE(rc, 0) << "an update with a failed call reported success";
            EXPECT_EQ(readBytes(payloadFile()), stored);
            EXPECT_EQ(payloadDirEntries(), std::vector<std::string>{"payloads"});
            // A failed update may have left the keyring half changed. Unmounting and mounting with
            // the old credential proves the file good and restores the keys for the next round.
            ASSERT_EQ(ecryptfs_unmount(kUser), 0);
            ASSERT_EQ(mountPrimary(), 0) << "the old credential no longer opens the storage";
        }
        EXPECT_GT(n, 3);
        ASSERT_EQ(ecryptfs_unmount(kUser), 0);
        EXPECT_EQ(opens("0", kOtherAuth), 0);
        /* Back to the first credential for the next switch. */
        ASSERT_EQ(mountPrimary("0", kOtherAuth), 0);
        ASSERT_EQ(updatePrimary("0", kAuth), 0);
        ASSERT_EQ(ecryptfs_unmount(kUser), 0);
        ASSERT_EQ(mountPrimary(), 0);
        // Re-wrapping gives new file content, so the bytes to compare with have to be read again.
        stored = readBytes(payloadFile());
    }

    failRename(true);
    // Everything succeeded up to the rename; the old file must stay and the finished draft must
    // go.
    EXPECT_EQ(updatePrimary("0", kOtherAuth), -207);
    failRename(false);
    EXPECT_EQ(readBytes(payloadFile()), stored);
    EXPECT_EQ(payloadDirEntries(), std::vector<std::string>{"payloads"});

    /* A new authid whose re-wrap fails is left without a file. */
    failNthKeyCall(10);
    // If the update made fewer than ten key calls, it would succeed and this check would fail, so
    // the failure is known to have struck.
    EXPECT_NE(updatePrimary("8", kOtherAuth), 0);
    resetInterposer();
    EXPECT_FALSE(exists(payloadFile(kUser, "8")));
}

} // namespace
} // namespace ecrtest
