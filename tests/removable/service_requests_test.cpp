/* The card encrypted by the namespace service: what is sent, when nothing
 * is, the salt file, and how the reply is judged. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libnamespaces.h>
#include <settings.h>
#include <zvutil/zvutil.h>

#include <openssl/evp.h>

#include "auth_leak.h"
#include "fault_layer.h"
#include "helper_race.h"
#include "interpose.h"
#include "ecryptfs_removable/removable_internal.h"
#include "raw_socket.h"
#include "removable_fixture.h"
#include "secret_watch.h"
#include "zv_test_support.h"

namespace rmtest {
namespace {

// The number, its text and the two paths below all name the same user and have to change together.
constexpr int kUserId = 10;
constexpr const char *kUserText = "10";
constexpr const char *kSaltDir = "/data/system/users/10/.Zenvola";
constexpr const char *kSaltFile = "/data/system/users/10/.Zenvola/salt_removable";
constexpr const char *kSource = "external/libnamespaces/src/ecryptfs_removable";
constexpr const char *kNoSalt = "doEcryptfsMountRemovable, could not get userSalt.";
constexpr uid_t kStranger = 1234;

std::string sourceLine(int place, const std::string &rest)
{
    // sourceLine(150, " Incorrect salt size 31.") gives
    // "external/libnamespaces/src/ecryptfs_removable:150 Incorrect salt size 31.". The numbers
    // passed in are part of the expected log text, so they must follow the library's messages.
    return std::string(kSource) + ":" + std::to_string(place) + rest;
}

/* The text field of a record line, spaces unescaped. */
std::string recordText(const std::string &line)
{
    size_t start = line.find(" text=");
    if (start == std::string::npos)
        return "";
    start += strlen(" text=");
    // Spaces inside the field are escaped, so the first real space ends it. When the field is the
    // last on the line, find gives npos and substr simply takes the rest.
    std::string text = line.substr(start, line.find(' ', start) - start);
    // The pattern is the four characters \x20 as they stand in the record, not a space. Each round
    // removes one, so the loop ends.
    for (size_t at; (at = text.find("\\x20")) != std::string::npos;)
        text.replace(at, 4, " ");
    return text;
}

/* 16 lowercase hexadecimal characters. */
bool isSignature(const std::string &text)
{
    return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

/* "10 <sig> <sig>" followed by rest. */
bool isCommandOf10(const std::string &text, const std::string &rest)
{
    // "10 " (3) + 16 + a space + 16 makes 36 characters; a rest adds one more space and itself, so
    // 37 + its size. An empty rest takes the 1 off again. The size is compared first, which keeps
    // the fixed positions after it within the text.
    return text.size() == 37 + rest.size() - (rest.empty() ? 1 : 0) && text.compare(0, 3, "10 ") == 0 &&
           isSignature(text.substr(3, 16)) && text[19] == ' ' && isSignature(text.substr(20, 16)) &&
           (rest.empty() || (text[36] == ' ' && text.compare(37, std::string::npos, rest) == 0));
}

std::vector<std::string> recordsOfCode(const zvtest::ServiceProcess &service, int code)
{
    std::vector<std::string> texts;
    // The whole record is read anew on each call, so the result holds all requests since the
    // service started, not just those since the last call. The space after the number keeps code
    // -12 from matching a line of code -125.
    for (const std::string &line : zvtest::readRecord(service))
        if (line.rfind("code=" + std::to_string(code) + " ", 0) == 0)
            texts.push_back(recordText(line));
    return texts;
}

std::vector<std::string> entriesOf(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list too, so an empty result alone does not
    // prove that the directory exists. Names come in readdir order, which is why callers compare
    // at most one.
    while (d != nullptr) {
        dirent *entry = readdir(d);
        if (entry == nullptr)
            break;
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

/* "<user> <sig> <sig>" of a mount command as the service recorded it. */
std::string signaturesOf(const std::string &text)
{
    // "10 <sig> <sig> <hidden:5>" is cut to "10 <sig> <sig>". Text without the hidden part comes
    // back whole, since find then gives npos.
    return text.substr(0, text.find(" <hidden"));
}

// Runs the client calls against a service process that each test starts itself, after it has
// arranged the card and /data. The salt name patterns are globals of the library that a test may
// replace, so they are saved with the object and put back in TearDown.
class ServiceRequestTest : public RemovableTest {
protected:
    void SetUp() override
    {
        RemovableTest::SetUp();
        useCard();
        prepareUserSystemDir(kUserText);
    }
    void TearDown() override
    {
        USER_SALT_DIR = savedDir;
        USER_SALT_FILE = savedFile;
        RemovableTest::TearDown();
    }
    int countRemovable(char priority, const std::string &text)
    {
        return zvtest::countLog("system", priority, kRemovableTag, text);
    }
    void expectSaltAbsent()
    {
        EXPECT_FALSE(exists(kSaltFile));
    }
    // Set when the fixture object is built. gtest builds a new one for each test, so these hold
    // the values from before the test body could change them.
    char *savedDir = USER_SALT_DIR;
    char *savedFile = USER_SALT_FILE;
};

TEST_F(ServiceRequestTest, NoCardSendsNothingAndMakesNoSalt)
{
    // Clears what SetUp configured. The result 1 means there is no card; it is distinct from the
    // failure -1 and from the 2 that a mount gives on tmpfs.
    useCard("", "");
    startService();
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 1);
    EXPECT_EQ(ecryptfsUnmountRemovable(kUserId), 1);
    EXPECT_EQ(wipeRemovableUserDir(kUserId), 1);
    EXPECT_TRUE(zvtest::readRecord(service).empty());
    EXPECT_FALSE(exists(kSaltDir));
    EXPECT_EQ(countRemovable('I', "sdcard not detected"), 1);
    // Two lines, one from the unmount and one from the wipe; the mount logs its own text above.
    EXPECT_EQ(countRemovable('I', "this device does not have removable storage"), 2);
    EXPECT_EQ(countRemovable('D', "ecryptfsMountRemovable userId: 10 "), 1);
    EXPECT_EQ(countRemovable('D', "doEcryptfsMountRemovable, userId: 10"), 1);
    EXPECT_EQ(countRemovable('D', "doWipeRemovableUserDir userId: 10 "), 1);
}

TEST_F(ServiceRequestTest, TmpfsDataStopsOnlyTheMount)
{
    // The tmpfs covers the ramfs of SetUp together with the card and user directories on it, so
    // both are made again below. Without that, the calls could fail for another reason than the
    // one tested.
    freshData(DataKind::Tmpfs);
    useCard();
    prepareUserSystemDir(kUserText);
    startService();
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 2);
    expectSaltAbsent();
    EXPECT_EQ(countRemovable('I', "\"/data\" is tmpfs mounted"), 1);
    // Unmount and wipe do not look at the kind of /data; both reach the service, as the records
    // below show.
    EXPECT_EQ(ecryptfsUnmountRemovable(kUserId), 0);
    EXPECT_EQ(wipeRemovableUserDir(kUserId), 0);
    EXPECT_EQ(recordsOfCode(service, ZV_HELPER_MOUNT_REMOVABLE).size(), 0u);
    EXPECT_EQ(recordsOfCode(service, ZV_HELPER_UNMOUNT_REMOVABLE),
              std::vector<std::string>{kUserText});
    EXPECT_EQ(recordsOfCode(service, ZV_HELPER_WIPE_REMOVABLE), std::vector<std::string>{kUserText});
}

TEST_F(ServiceRequestTest, FirstMountMakesTheSaltOnceAndLaterOnesSendTheSameSignatures)
{
    startService();
    ASSERT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 0);
    struct stat dir = lstatOf(kSaltDir);
    // Only the owner can list the directory; others may merely pass through it to a name they
    // know.
    EXPECT_EQ(dir.st_mode & 07777, 0701u);
    EXPECT_EQ(dir.st_uid, kSystemId);
    EXPECT_EQ(dir.st_gid, kSystemId);
    struct stat salt = lstatOf(kSaltFile);
    EXPECT_TRUE(S_ISREG(salt.st_mode));
    EXPECT_EQ(salt.st_mode & 07777, 0400u);
    EXPECT_EQ(salt.st_size, 32);
    EXPECT_EQ(salt.st_uid, kSystemId);
    EXPECT_EQ(salt.st_gid, kSystemId);
    const std::string first = readText(kSaltFile);

    // Other authentication data, same salt: the signatures must not depend on the authentication
    // data.
    ASSERT_EQ(ecryptfsMountRemovable(kUserId, kOtherCardAuth), 0);
    EXPECT_EQ(readText(kSaltFile), first) << "the salt is never rewritten";
    std::vector<std::string> mounts = recordsOfCode(service, ZV_HELPER_MOUNT_REMOVABLE);
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_TRUE(isCommandOf10(signaturesOf(mounts[0]), "")) << mounts[0];
    EXPECT_EQ(signaturesOf(mounts[0]), signaturesOf(mounts[1]));
    // The service records the length of the authentication data in place of the data, which is
    // enough to see that it arrived whole.
    EXPECT_EQ(mounts[0].substr(mounts[0].find("<hidden")),
              "<hidden:" + std::to_string(strlen(kCardAuth)) + ">");
    EXPECT_EQ(entriesOf(kSaltDir), std::vector<std::string>{"salt_removable"}) << "a draft was left";
}

/* The salt's draft is created under the caller's umask: whatever that mask
 * takes away, the published salt has exactly its own mode. */
TEST_F(ServiceRequestTest, SaltHasItsModeWhateverTheUmask)
{
    startService();
    for (mode_t mask : {mode_t(0077), mode_t(0777)}) {
        char trace[16];
        snprintf(trace, sizeof(trace), "umask %04o", static_cast<unsigned>(mask));
        SCOPED_TRACE(trace);
        // Without this the second round would read the salt of the first and create nothing under
        // its own mask.
        unlink(kSaltFile);
        // The old mask is restored right after the call, before any check can leave the test and
        // pass the mask on to later ones. With 0777 the draft starts with no permission bits at
        // all, so the mode has to be set explicitly.
        mode_t saved = umask(mask);
        int result = ecryptfsMountRemovable(kUserId, kCardAuth);
        umask(saved);
        ASSERT_EQ(result, 0);
        struct stat salt = lstatOf(kSaltFile);
        EXPECT_EQ(salt.st_mode & 07777, 0400u);
        EXPECT_EQ(salt.st_uid, kSystemId);
        EXPECT_EQ(salt.st_gid, kSystemId);
    }
}

// Runs in a process with another user id and reports by its exit status, 0 for the same salt. A
// null salt fails before the comparison reads it.
int readSaltAsCaller(void *expected)
{
    unsigned char *salt = getUserSalt(kUserId);
    bool same = salt != nullptr &&
                memcmp(salt, static_cast<std::string *>(expected)->data(), 32) == 0;
    releaseUserSalt(salt);
    return same ? 0 : 1;
}

/* Callers run as root or as the system user: a salt one of them made, the
 * other reads. */
TEST_F(ServiceRequestTest, SaltMadeByRootIsReadBySystemUser)
{
    startService();
    ASSERT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 0);
    std::string salt = readText(kSaltFile);
    ASSERT_EQ(salt.size(), 32u);
    // The file is mode 0400, so the system user can read it only because root handed over the
    // ownership.
    EXPECT_EQ(zvtest::runAs(kSystemId, kSystemId, readSaltAsCaller, &salt), 0);
}

TEST_F(ServiceRequestTest, SaltOfAnotherSizeFailsEveryMountAndStays)
{
    startService();
    makeDir(kSaltDir, 0701, kSystemId, kSystemId);
    // One byte below and one above the right size of 32, and an empty file as an interrupted
    // creation might leave.
    for (size_t size : {31u, 33u, 0u}) {
        SCOPED_TRACE(size);
        zvtest::clearLog();
        writeText(kSaltFile, std::string(size, 'x'), 0400);
        EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
        EXPECT_EQ(countRemovable('E', sourceLine(150, " Incorrect salt size " +
                                                          std::to_string(size) + ".")),
                  1);
        EXPECT_EQ(countRemovable('E', kNoSalt), 1);
        // The wrong salt is neither replaced nor repaired: files encrypted under it may exist, and
        // a new salt would give other signatures.
        EXPECT_EQ(readText(kSaltFile), std::string(size, 'x'));
    }
    // Checked once after the loop, since the record covers all three sizes.
    EXPECT_TRUE(zvtest::readRecord(service).empty());
}

/* What someone else may put at the salt's name is never read, nor does it
 * make the request hang. */
TEST_F(ServiceRequestTest, LinkOrFifoAtTheSaltNameIsRefused)
{
    startService();
    makeDir(kSaltDir, 0701, kSystemId, kSystemId);
    const std::string elsewhere = "/data/elsewhere_salt";
    // The target is itself a valid salt in size, so a refusal can only come from the link.
    writeText(elsewhere, std::string(32, 's'), 0400);
    ASSERT_EQ(symlink(elsewhere.c_str(), kSaltFile), 0);
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
    // ELOOP is what open reports for a link as the last part of a path when told not to follow it.
    EXPECT_EQ(countRemovable('E', sourceLine(142, std::string("  could not open file ") +
                                                      kSaltFile + ":  " + strerror(ELOOP) + ".")),
              1);
    EXPECT_TRUE(isLink(kSaltFile));
    ASSERT_EQ(unlink(kSaltFile), 0);

    zvtest::clearLog();
    // Opening a fifo for reading normally blocks until a writer comes. The call returning at all
    // is part of what is tested.
    ASSERT_EQ(mkfifo(kSaltFile, 0400), 0);
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
    EXPECT_EQ(countRemovable('E', kNoSalt), 1);
    EXPECT_TRUE(zvtest::readRecord(service).empty());
}

/* Directories on the way to the salt that someone else could change are
 * refused, as the storage code refuses them on the way to its keys. */
TEST_F(ServiceRequestTest, SaltDirectoriesSomeoneElseControlsAreRefused)
{
    startService();
    // Each case spoils one directory on the way to the salt; what names it in the failure output.
    struct Case {
        const char *what;
        const char *dir;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // Each case differs from the accepted state only in the listed directory. The third keeps the
    // usual mode 0775, so the foreign group alone must cause the refusal.
    const Case cases[] = {
        {"user directory of a stranger", "/data/system/users/10", 0700, kStranger, kSystemId},
        {"user directory writable by others", "/data/system/users/10", 0777, kSystemId, kSystemId},
        {"users writable by a stranger group", "/data/system/users", 0775, kSystemId, kStranger},
        {"salt directory of a stranger", kSaltDir, 0701, kStranger, kStranger},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::clearLog();
        // The accepted state is restored first and then one directory is spoiled. In the other
        // order the repair would undo the case, and without it the previous case would still be in
        // force.
        prepareUserSystemDir(kUserText);
        makeDir(kSaltDir, 0701, kSystemId, kSystemId);
        makeDir(c.dir, c.mode, c.uid, c.gid);
        EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
        EXPECT_EQ(zvtest::countLogContaining(std::string("salt directory ") + c.dir + " refused"),
                  1);
        EXPECT_EQ(countRemovable('E', kNoSalt), 1);
        expectSaltAbsent();
    }
    prepareUserSystemDir(kUserText);
    // rmdir works only on an empty directory, so this also confirms that the cases above left
    // nothing in it. The name is then free for the link.
    ASSERT_EQ(rmdir(kSaltDir), 0);
    const std::string planted = "/data/planted";
    // The target has the mode and owner of a proper salt directory, so the link is the only thing
    // wrong.
    makeDir(planted, 0701, kSystemId, kSystemId);
    ASSERT_EQ(symlink(planted.c_str(), kSaltDir), 0);
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
    EXPECT_FALSE(exists(planted + "/salt_removable")) << "the link was followed";
    EXPECT_TRUE(zvtest::readRecord(service).empty());
}

/* The user's directory belongs to the system user: a new salt directory
 * swapped for a link right after root made it must not have the link's
 * target chmodded or chowned. */
TEST_F(ServiceRequestTest, SaltDirectorySwappedForALinkAfterItsMkdirIsNeverReowned)
{
    startService();
    const std::string victim = "/data/victim";
    makeDir(victim, 0700, 0, 0);
    // The swap happens between the library's mkdir and its next step, a moment the test could not
    // hit reliably by timing.
    ecrtest::swapForLinkAfterNextMkdir(kSaltDir, victim);
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
    // Without this check an untouched victim would prove nothing, as the swap might not have taken
    // place.
    EXPECT_TRUE(ecrtest::swappedAfterMkdir());
    struct stat st = lstatOf(victim);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_TRUE(entriesOf(victim).empty()) << "a salt was written through the link";
    EXPECT_EQ(countRemovable('E', std::string("fs_prepare_dir(") + kSaltDir + ") failed"), 1);
    EXPECT_EQ(countRemovable('E', kNoSalt), 1);
    EXPECT_TRUE(zvtest::readRecord(service).empty());
}

TEST_F(ServiceRequestTest, MissingUserDirectoryIsNotCreated)
{
    startService();
    // Only the last directory is made on demand. If the user's own directory is gone, the request
    // fails and does not bring it back.
    ASSERT_EQ(rmdir("/data/system/users/10"), 0);
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
    EXPECT_EQ(countRemovable('E', std::string("fs_prepare_dir(") + kSaltDir + ") failed"), 1);
    EXPECT_FALSE(exists("/data/system/users/10"));
}

/* Only SVC_DONE means the service carried the request out. */
TEST_F(ServiceRequestTest, EveryReplyButDoneIsAFailure)
{
    // 0 and 1 are included because they are common signs of success elsewhere; here they count as
    // failures like the negative values.
    for (int reply : {0, -1, 1, SVC_ABORT, -203, SVC_DONE}) {
        SCOPED_TRACE(reply);
        zvtest::clearLog();
        std::string value = std::to_string(reply);
        // The replies are fixed when the service starts, so each value needs a new service,
        // stopped again at the end of the round.
        startService({"--reply", "-125=" + value, "--reply", "-126=" + value, "--reply",
                      "-127=" + value});
        int expected = reply == SVC_DONE ? 0 : -1;
        EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), expected);
        EXPECT_EQ(ecryptfsUnmountRemovable(kUserId), expected);
        EXPECT_EQ(wipeRemovableUserDir(kUserId), expected);
        if (reply != SVC_DONE) {
            EXPECT_EQ(zvtest::countLogContaining("Execution of mount cmdStr: 10 "), 1);
            // Three lines, one for each of the mount, the unmount and the wipe.
            EXPECT_EQ(zvtest::countLogContaining(" returned: " + value), 3);
            EXPECT_EQ(countRemovable('E', "doWipeRemovableUserDir, Execution of wipe 10 returned: " +
                                              value),
                      1);
        }
        zvtest::stopService(service);
    }
}

TEST_F(ServiceRequestTest, UserIdsOutsideTheRangeAreRefusedBeforeAnything)
{
    startService();
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
    for (int userId : {-1, 10000000, -2147483647 - 1}) {
        SCOPED_TRACE(userId);
        EXPECT_EQ(ecryptfsMountRemovable(userId, kCardAuth), -1);
        EXPECT_EQ(ecryptfsUnmountRemovable(userId), -1);
        EXPECT_EQ(wipeRemovableUserDir(userId), -1);
    }
    EXPECT_TRUE(zvtest::readRecord(service).empty());
    // 9999999 is the largest accepted id, one below the refused 10000000. Its directory must exist
    // first, since the mount creates the salt inside it.
    prepareUserSystemDir("9999999");
    EXPECT_EQ(ecryptfsMountRemovable(9999999, kCardAuth), 0);
    EXPECT_EQ(wipeRemovableUserDir(9999999), 0);
    EXPECT_EQ(recordsOfCode(service, ZV_HELPER_WIPE_REMOVABLE),
              std::vector<std::string>{"9999999"});
}

/* A cut command would hand the service other authentication data. */
TEST_F(ServiceRequestTest, MountCommandThatDoesNotFitIsNeverSent)
{
    startService();
    /* "10 " + 16 + " " + 16 + " " = 37 characters before the auth data. */
    std::string fits = kCardAuth + std::string(255 - 37 - strlen(kCardAuth), 'a');
    // One character more than the limit: 37 + 219 = 256, where 255 still fit.
    std::string tooLong = fits + "a";
    // The refused command goes first, so the empty record below really speaks for it.
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, tooLong.c_str()), -1);
    EXPECT_TRUE(zvtest::readRecord(service).empty());
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, fits.c_str()), 0);
    std::vector<std::string> mounts = recordsOfCode(service, ZV_HELPER_MOUNT_REMOVABLE);
    ASSERT_EQ(mounts.size(), 1u);
    // 255 - 37 = 218 characters of authentication data, all of them received.
    EXPECT_EQ(mounts[0].substr(mounts[0].find("<hidden")), "<hidden:218>");
}

/* The salt, what the signatures are hashed from and the mount command with
 * its authentication data hold only zeros when their buffers go, whether
 * the command was sent or refused. */
TEST_F(ServiceRequestTest, SaltSignatureInputsAndMountCommandAreWipedBeforeTheyGo)
{
    startService();
    const std::string tooLong = kCardAuth + std::string(255, 'a');
    // Each entry holds a label, the call, its expected result and the kinds of buffer that must be
    // seen wiped. The order matters: the first call creates the salt that the second one reads
    // back.
    zvtest::expectSecretsWiped({
        {"first mount makes the salt", [] { return ecryptfsMountRemovable(kUserId, kCardAuth); },
         0,
         {ZV_SECRET_CARD_SALT, ZV_SECRET_SIGNATURE_INPUT, ZV_SECRET_SIGNATURE_DIGEST,
          ZV_SECRET_CARD_MOUNT_COMMAND}},
        {"later mount reads it", [] { return ecryptfsMountRemovable(kUserId, kOtherCardAuth); },
         0,
         {ZV_SECRET_CARD_SALT, ZV_SECRET_SIGNATURE_INPUT, ZV_SECRET_SIGNATURE_DIGEST,
          ZV_SECRET_CARD_MOUNT_COMMAND}},
        {"command that does not fit",
         [&tooLong] { return ecryptfsMountRemovable(kUserId, tooLong.c_str()); }, -1,
         {ZV_SECRET_CARD_SALT, ZV_SECRET_CARD_MOUNT_COMMAND}},
    });
}

TEST_F(ServiceRequestTest, SaltNameFormatsOtherThanOneDecimalAreRefused)
{
    startService();
    // Too many conversions, the wrong kind, an escaped percent sign or none at all. The last has a
    // proper single %d and fails on length alone: with user 10 it is 60 characters, and the
    // terminator makes 61.
    static char bad[][80] = {"/data/system/users/%s/.Zenvola/salt", "/data/%d/%d/salt",
                             "/data/system/users/%n", "/data/system/users/10/.Zenvola/salt",
                             "/data/system/users/%%d/salt", "/data/system/users/%ld/salt",
                             "/data/system/users/%d/.Zenvola/a_name_cut_by_the_sixty_bytes"};
    for (char *format : bad) {
        SCOPED_TRACE(format);
        zvtest::clearLog();
        // The global is pointed at a pattern of the test; TearDown restores the saved one even if
        // a check ends the test early.
        USER_SALT_FILE = format;
        EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
        EXPECT_EQ(countRemovable('E', kNoSalt), 1);
    }
    // A null pattern is refused like a malformed one and must not be dereferenced.
    USER_SALT_FILE = nullptr;
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
    EXPECT_TRUE(zvtest::readRecord(service).empty());
    EXPECT_FALSE(exists(kSaltDir)) << "nothing was prepared for a refused name";

    // The name itself is not fixed: another file in the same directory is accepted as long as the
    // pattern has its one %d.
    static char other[] = "/data/system/users/%d/.Zenvola/card_salt";
    USER_SALT_FILE = other;
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 0);
    EXPECT_EQ(lstatOf(std::string(kSaltDir) + "/card_salt").st_size, 32);
}

/* A creation that fails half-way leaves no salt behind, so the next
 * request can make one instead of failing for good. */
TEST_F(ServiceRequestTest, FailedCreationLeavesNoSaltFile)
{
    startService();
    const std::string empty = "/data/empty_random";
    writeText(empty, "", 0444);
    // An empty file is bound over the random source, so reading it gives end of file at once. This
    // makes the creation fail after the salt directory exists but before a salt is complete.
    ASSERT_EQ(mount(empty.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
    // Taken away before the checks and before the second request, which needs real random bytes.
    // The check above is an EXPECT, so a failure there still gets this far.
    ASSERT_EQ(umount2("/dev/urandom", 0), 0);
    EXPECT_EQ(countRemovable('E', "read() failed"), 1);
    EXPECT_EQ(countRemovable('E', kNoSalt), 1);
    expectSaltAbsent();
    EXPECT_TRUE(entriesOf(kSaltDir).empty()) << "a draft was left";
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 0);
    EXPECT_EQ(lstatOf(kSaltFile).st_size, 32);
}

/* A new salt reaches its name only whole and durable: written, synced,
 * given its name without replacing, then its directory synced. */
TEST_F(ServiceRequestTest, NewSaltIsWrittenSyncedPublishedAndItsDirectorySynced)
{
    startService();
    // The trace covers just this one call, so the list compared below has no steps from the setup.
    ecrtest::startTrace();
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 0);
    ecrtest::stopTrace();
    // The process id in the draft's name keeps processes that create the salt together from
    // writing to the same draft.
    const std::string draft = "salt_removable." + std::to_string(getpid()) + ".tmp";
    // The order is the point: syncing after the rename could leave a named but empty salt after a
    // crash, and a replacing rename could swap a salt that another process already uses. The final
    // "." is the directory itself, whose sync makes the new name last.
    EXPECT_EQ(ecrtest::atomicWriteSteps(kSaltDir),
              (std::vector<std::string>{"write " + draft, "fsync " + draft,
                                        "rename-noreplace " + draft + " salt_removable",
                                        "fsync ."}));
}

/* A failed fsync of the salt fails the request and leaves no salt; one of
 * its directory after the salt has its name is logged, and the salt is
 * used, since it is the one on the disk. */
TEST_F(ServiceRequestTest, FailedSaltSyncFailsOnlyBeforeTheSaltHasItsName)
{
    startService();
    ecrtest::failFsyncOfFile(true);
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), -1);
    // Switched off at once, so that no later step of the test meets the fault.
    ecrtest::failFsyncOfFile(false);
    EXPECT_EQ(countRemovable('E', "write() on salt file failed"), 1);
    EXPECT_EQ(countRemovable('E', kNoSalt), 1);
    expectSaltAbsent();
    EXPECT_TRUE(entriesOf(kSaltDir).empty()) << "a draft was left";

    zvtest::clearLog();
    ecrtest::failFsyncOfDirectory(true);
    // The salt already has its name, and other processes may have read it. Failing or removing it
    // now would be worse than a name that might be lost in a crash.
    EXPECT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 0);
    ecrtest::failFsyncOfDirectory(false);
    EXPECT_EQ(countRemovable('E', std::string("salt_removable is in place, but fsync() of its "
                                              "directory failed with errno = ") +
                                      strerror(EIO)),
              1);
    EXPECT_EQ(lstatOf(kSaltFile).st_size, 32);
    std::vector<std::string> mounts = recordsOfCode(service, ZV_HELPER_MOUNT_REMOVABLE);
    // One record, not two: the request whose file sync failed was never sent.
    ASSERT_EQ(mounts.size(), 1u);
    const std::string sent = signaturesOf(mounts[0]);
    // This request reads the salt from the file, so equal signatures show that the earlier one
    // used the published bytes and not a draft of its own.
    ASSERT_EQ(ecryptfsMountRemovable(kUserId, kCardAuth), 0);
    mounts = recordsOfCode(service, ZV_HELPER_MOUNT_REMOVABLE);
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(signaturesOf(mounts[1]), sent) << "the salt used was not the one kept";
}

/* Several processes asking for the first time at once all end up with the
 * salt that was published first. */
TEST_F(ServiceRequestTest, RacingFirstRequestsAgreeOnOneSalt)
{
    // The children call getUserSalt directly, so no service is needed. Closing the start pipe
    // releases them together, and each sends its 32 bytes back through the results pipe.
    constexpr int kProcesses = 6;
    int start[2], results[2];
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child inherits the write end. If it kept this copy, its own read below would
            // never see the end of the pipe, and neither would the other children's.
            close(start[1]);
            char go;
            // Nothing is ever written to this pipe: read returns 0 once the last write end is
            // closed, and that is the starting signal.
            if (read(start[0], &go, 1) != 0)
                _exit(2);
            unsigned char *salt = getUserSalt(kUserId);
            unsigned char out[32] = {};
            if (salt != nullptr)
                memcpy(out, salt, sizeof(out));
            releaseUserSalt(salt);
            // A pipe write this small is atomic, so the salts of different children do not mix.
            // _exit ends the child without running the test program's own exit work a second time.
            _exit(write(results[1], out, sizeof(out)) == sizeof(out) && salt != nullptr ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]); /* every child starts now */
    // The parent's copy must go too, or the read loop below would wait forever after the last
    // salt.
    close(results[1]);
    // Waiting before reading cannot block the children: 6 x 32 = 192 bytes fit in the pipe's
    // buffer.
    for (pid_t pid : children)
        EXPECT_EQ(zvtest::waitChild(pid), 0);
    std::set<std::string> seen;
    unsigned char salt[32];
    while (read(results[0], salt, sizeof(salt)) == sizeof(salt))
        seen.insert(std::string(reinterpret_cast<char *>(salt), sizeof(salt)));
    close(results[0]);
    // A set keeps equal salts once, so a single element means that all the children agreed.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen.begin(), readText(kSaltFile));
    EXPECT_EQ(entriesOf(kSaltDir), std::vector<std::string>{"salt_removable"}) << "a draft was left";
}

// Needs neither a card nor a service, since the derivation is called directly with a fixed salt;
// hence no fixture.
TEST(KeySignature, StableDistinctPerLabelAndUserAndTheDocumentedHash)
{
    const unsigned char fekek[ZV_SIGNATURE_CONSTANT_LENGTH] = ZV_FEKEK_SIGNATURE_CONSTANT_INIT;
    const unsigned char fnek[ZV_SIGNATURE_CONSTANT_LENGTH] = ZV_FNEK_SIGNATURE_CONSTANT_INIT;
    unsigned char salt[32];
    for (int i = 0; i < 32; ++i)
        salt[i] = static_cast<unsigned char>(i * 7);
    auto derive = [&](const char *label, const unsigned char *constant, int user) {
        char out[REMOVABLE_SIGNATURE_SIZE];
        // An EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(deriveKeySignature(label, constant, user, salt, 32, out), 0);
        return std::string(out);
    };
    std::string a = derive("fekek", fekek, 10);
    EXPECT_EQ(a, derive("fekek", fekek, 10));
    EXPECT_TRUE(isSignature(a)) << a;
    // Each entry differs from the first in the label, the constant, the user or several of them.
    // User 1 beside 10 also shows that the whole number goes into the hash.
    std::set<std::string> all = {a, derive("fnek", fnek, 10), derive("fekek", fekek, 11),
                                 derive("fnek", fnek, 11), derive("fnek", fekek, 10),
                                 derive("fekek", fekek, 1)};
    EXPECT_EQ(all.size(), 6u) << "label, constant and user each change the signature";

    /* constant, label, user text, salt, constant: what the service derives too. */
    std::string input(reinterpret_cast<const char *>(fekek), 32);
    input += "fekek10";
    input += std::string(reinterpret_cast<const char *>(salt), 32);
    input += std::string(reinterpret_cast<const char *>(fekek), 32);
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr), 1);
    char hex[17];
    // The first 8 digest bytes give the 16 characters. Each call writes two digits and a
    // terminator that the next one overwrites; the last lands on hex[16].
    for (int i = 0; i < 8; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(a, hex);
    char out[REMOVABLE_SIGNATURE_SIZE];
    // A salt one byte short is refused instead of being hashed as it is.
    EXPECT_EQ(deriveKeySignature("fekek", fekek, 10, salt, 31, out), -1);
}

TEST(AuthLeakCheck, FindsAPlantedText)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
    char path[] = "/tmp/zv-leak.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string lines = std::string("system E 1 eCryptfsRemovable: fine\nmain D 1 X: ") +
                        kCardAuth + " leaked\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
    // A test of the checker itself: one of the two lines holds the text, so exactly one must be
    // found. A checker that finds nothing would make every search for leaks pass.
    EXPECT_EQ(linesContaining(path, authTexts()).size(), 1u);
    unlink(path);
}

/* The exact bytes on the wire, authentication data included, from a bare
 * socket standing in for the service. */
class WireTest : public ServiceRequestTest {
protected:
    void SetUp() override
    {
        ServiceRequestTest::SetUp();
        // The test binds its own socket and points the client at it, so no service process is
        // started here; each reply is sent by the test.
        ASSERT_TRUE(zvtest::bindPeer(&peer, name));
        zvServiceSocketName = name;
    }
    /* Runs request on a thread, answers its one datagram with reply and
     * returns the unscrambled text with its code. */
    std::string exchange(int (*request)(), int32_t reply, int *code, int *result)
    {
        // The request blocks until it has its reply, so it runs on a thread of its own while this
        // one plays the service.
        std::thread caller([&] { *result = request(); });
        std::vector<uint8_t> wire(512);
        sockaddr_un from;
        ssize_t n = zvtest::peerReceive(peer, wire.data(), wire.size(), &from);
        if (n >= 16)
            zvtest::peerReply(peer, from, reply);
        // The result is written by the thread, so it may be read only after the join.
        caller.join();
        if (n < 16)
            return "(nothing)";
        // The scrambling is an XOR with the key, so applying it again gives the plain bytes back.
        xorMsg(reinterpret_cast<char *>(wire.data()), static_cast<int>(n),
               ZV_NAMESPACE_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
        int32_t length;
        memcpy(code, wire.data(), 4);
        memcpy(&length, wire.data() + 4, 4);
        // Four bytes of code, four of length, the text and eight zero bytes: the unmount's "10"
        // makes a datagram of 18 bytes.
        EXPECT_EQ(n, 16 + length);
        EXPECT_EQ(std::string(wire.begin() + 8 + length, wire.begin() + n), std::string(8, '\0'));
        return std::string(wire.begin() + 8, wire.begin() + 8 + length);
    }
    bool nothingQueued()
    {
        char byte;
        // EAGAIN tells an empty queue from a broken socket, which would also make recv fail.
        return recv(peer.fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    static char name[];
    zvtest::RawPeer peer;
};
char WireTest::name[] = "/dev/socket/zv/rawRemovable";

TEST_F(WireTest, CommandsCarryUserSignaturesAndAuthData)
{
    // The result starts as 1, so the 0 expected below must come from the call.
    int code = 0, result = 1;
    std::string text = exchange([] { return ecryptfsMountRemovable(kUserId, kCardAuth); },
                                SVC_DONE, &code, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, ZV_HELPER_MOUNT_REMOVABLE);
    EXPECT_TRUE(isCommandOf10(text, kCardAuth))
        << "(command not shown: it holds the authentication data)";
    // The signatures stand at fixed places after "10 ": characters 3 to 18 and 20 to 35.
    std::string fekek = text.substr(3, 16), fnek = text.substr(20, 16);
    EXPECT_NE(fekek, fnek);

    text = exchange([] { return ecryptfsMountRemovable(kUserId, nullptr); }, SVC_DONE, &code,
                    &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text.substr(37), DEFAULT_AUTH_DATA) << "a missing auth data is the default";
    // 33 characters are both signatures with the space between them. They stay the same although
    // the authentication data changed.
    EXPECT_EQ(text.substr(3, 33), fekek + " " + fnek);

    EXPECT_EQ(exchange([] { return ecryptfsUnmountRemovable(kUserId); }, SVC_DONE, &code, &result),
              kUserText);
    EXPECT_EQ(code, ZV_HELPER_UNMOUNT_REMOVABLE);
    // The reply 0 is delivered correctly but is not SVC_DONE, so the wipe must report -1.
    EXPECT_EQ(exchange([] { return wipeRemovableUserDir(kUserId); }, 0, &code, &result),
              kUserText);
    EXPECT_EQ(code, ZV_HELPER_WIPE_REMOVABLE);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(nothingQueued());
}

/* Two card requests at once on the one helper socket: each caller gets
 * the reply to its own request. */
TEST_F(WireTest, CardRequestsMadeAtOnceEachGetTheirOwnReply)
{
    // The two requests get different replies, SVC_DONE for the unmount and 0 for the wipe, so
    // their expected results are 0 and -1. Had the callers taken each other's reply, the two
    // results would be exchanged.
    zvtest::HelperRaceResult race = zvtest::raceHelperRequests(
        peer, [] { return ecryptfsUnmountRemovable(kUserId); },
        [] { return wipeRemovableUserDir(kUserId); },
        [](const zvtest::HelperRequest &request) {
            return request.code == ZV_HELPER_UNMOUNT_REMOVABLE ? SVC_DONE : 0;
        });
    EXPECT_TRUE(race.ran);
    EXPECT_FALSE(race.crossed) << "the wipe went out before the unmount had its reply";
    EXPECT_EQ(race.first, 0) << "the unmount took the wipe's reply";
    EXPECT_EQ(race.second, -1) << "the wipe took the unmount's reply";
}

} // namespace
} // namespace rmtest
