/*
 * Fault injection over the storage operations that write key or salt
 * files: for each kind of system call the operation makes, the n-th call
 * fails, for every n until the operation makes fewer calls than that. After
 * every fault:
 *   - a fault the operation absorbs gives the result of a run without it;
 *   - any other gives one of the operation's failure values and one of the
 *     lines that value is documented with;
 *   - the key files open with the old or the new authentication data (a
 *     new file: absent, or whole and opened by the new), a salt is absent
 *     or whole;
 *   - no descriptor and no draft is left.
 *
 * What the operations absorb, and so must answer as if nothing failed:
 *   - EINTR of write, writev, fsync, open, openat, mkdirat, renameat,
 *     renameat2 and linkat: the call is made again;
 *   - ENOSYS of renameat2 (a kernel without it): link + unlink instead;
 *   - the KEYCTL_SETPERM answer, which the key code ignores;
 *   - the fsync of a directory after a file has its name there: logged, the
 *     file is in place;
 *   - fchown of a draft to the system user: best effort, as the final
 *     ownership change of key files is.
 * EAGAIN is not injected here: none of these calls is made on a descriptor
 * that could answer it (drafts are blocking; the service exchanges, where
 * it matters, are not part of this sweep).
 *
 * The program prints one summary line per scenario and, at its end,
 * "fault sweep: N cases passed, N failed" for the stage script.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libnamespaces.h>

#include "auth_leak.h"
#include "fault_layer.h"
#include "interpose.h"
#include "removable_fixture.h"
#include "storage_fixture.h"
#include "sweep_tally.h"
#include "zv_test_support.h"

namespace ecrtest {
namespace {

namespace fs = std::filesystem;

struct Injection {
    FaultCall call;
    int error;
};

/* Each kind of call with an error it could really give, and EINTR where
 * the call is one the library repeats. */
const Injection kInjections[] = {
    {FaultCall::Write, ENOSPC},      {FaultCall::Write, EINTR},
    {FaultCall::Writev, ENOSPC},     {FaultCall::Writev, EINTR},
    {FaultCall::Fsync, EIO},         {FaultCall::Fsync, EINTR},
    {FaultCall::Open, EMFILE},       {FaultCall::Open, EINTR},
    {FaultCall::Openat, EMFILE},     {FaultCall::Openat, EINTR},
    {FaultCall::Mkdirat, ENOSPC},    {FaultCall::Mkdirat, EINTR},
    {FaultCall::Fchmod, EPERM},      {FaultCall::Fchown, EPERM},
    {FaultCall::Renameat, EIO},      {FaultCall::Renameat, EINTR},
    {FaultCall::Renameat2, EIO},     {FaultCall::Renameat2, EINTR},
    {FaultCall::Renameat2, ENOSYS},  {FaultCall::Linkat, EIO},
    {FaultCall::Linkat, EINTR},      {FaultCall::AddKey, EDQUOT},
    {FaultCall::RequestKey, ENOKEY}, {FaultCall::Keyctl, EDQUOT},
};

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/* Whether the operation must answer as if nothing had failed. */
bool absorbed(const FiredFault &fault)
{
    /* Injected only into the calls the library repeats. */
    if (fault.error == EINTR)
        return true;
    if (fault.call == FaultCall::Renameat2 && fault.error == ENOSYS)
        return true;
    if (fault.call == FaultCall::Keyctl && fault.detail == "KEYCTL_SETPERM")
        return true;
    if (fault.call == FaultCall::Fsync && endsWith(fault.detail, "/"))
        return true;
    return fault.call == FaultCall::Fchown && endsWith(fault.detail, ".tmp");
}

/* A failure value and the lines it may be logged with (the start of the
 * text; any priority, the operation's tag). */
struct Failure {
    int result;
    std::vector<std::string> lines;
};

bool logged(const std::string &tag, const std::vector<std::string> &starts)
{
    for (const zvtest::LogLine &line : zvtest::readLog())
        for (const std::string &start : starts)
            if (line.tag == tag && (line.priority == 'E' || line.priority == 'W') &&
                line.text.compare(0, start.size(), start) == 0)
                return true;
    return false;
}

const std::vector<Failure> kMountFailures = {
    {-206,
     {"fs_prepare_dir() returned rc = ", "call to fs_prepare_dir(",
      "ecryptfs_createkeys() returned rc = "}},
    {-207, {"call to stat() failed with errno = "}},
    {-208, {"failed to create keyring"}},
    {-212, {"sys/mount() for "}},
};

const std::vector<Failure> kUpdateFailures = {
    {-207,
     {"call to stat() failed with errno = ", "open() returned -1, errno = "}},
    {-209, {"findkey() returned keyringid = ", "findkey() returned keyid = "}},
    {-211, {"hashauthdata() failed"}},
    {-214, {"syscall for __NR_add_key failed with rc = ", "syscall for key update failed with rc = "}},
    {-217, {"open(/dev/urandom) returned -1, errno = ", "read() failed"}},
    {-218, {"error writing key payload to file, rc = "}},
};

const std::vector<Failure> kSaltFailures = {
    {-1, {"doEcryptfsMountRemovable, could not get userSalt."}},
};

/* One scenario: how to set it up before each case, the operation, what it
 * may fail with, and the check of the files afterwards (empty when fine). */
struct Scenario {
    const char *name;
    const char *tag;
    std::function<void()> prepare;
    std::function<int()> operation;
    const std::vector<Failure> *failures;
    /* result of the operation -> what is wrong with the files, or "" */
    std::function<std::string(int)> checkFiles;
};

std::string describe(const Injection &injection, int n, const FiredFault &fault)
{
    return std::string(faultCallName(injection.call)) + " #" + std::to_string(n) + " " +
           strerror(injection.error) + " (" + fault.detail + ")";
}

std::string judge(const Scenario &scenario, int rc, const FiredFault &fault)
{
    if (absorbed(fault))
        return rc == 0 ? "" : "absorbed fault gave " + std::to_string(rc);
    if (rc == 0)
        return "a failed call was reported as success";
    for (const Failure &failure : *scenario.failures)
        if (failure.result == rc)
            return logged(scenario.tag, failure.lines) ? "" : "no line for " + std::to_string(rc);
    return "unexpected result " + std::to_string(rc);
}

void sweep(const Scenario &scenario)
{
    SweepTally tally;
    for (const Injection &injection : kInjections) {
        for (int n = 1;; ++n) {
            scenario.prepare();
            zvtest::clearLog();
            int descriptors = zvtest::countOpenFds();
            armFault(injection.call, n, injection.error);
            int rc = scenario.operation();
            FiredFault fault = firedFault();
            disarmFault();
            int leaked = zvtest::countOpenFds() - descriptors;
            if (!fault.fired) {
                /* Fewer calls than n: a run without a fault. */
                EXPECT_EQ(rc, 0) << scenario.name << ": " << faultCallName(injection.call);
                EXPECT_EQ(scenario.checkFiles(rc), "") << scenario.name;
                break;
            }
            std::string wrong = judge(scenario, rc, fault);
            if (wrong.empty() && leaked != 0)
                wrong = std::to_string(leaked) + " descriptors left";
            if (wrong.empty())
                wrong = scenario.checkFiles(rc);
            countSweepCase(tally, injection.call, absorbed(fault), !wrong.empty());
            if (!wrong.empty())
                ADD_FAILURE() << scenario.name << ", " << describe(injection, n, fault) << ": "
                              << wrong;
        }
    }
    printSweepTally(scenario.name, tally);
    EXPECT_GT(tally.cases, 0);
}

/* What the directory holds besides the expected names: drafts, leftovers. */
std::string strayEntries(const std::string &dir, const std::set<std::string> &allowed)
{
    std::string stray;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error))
        if (allowed.count(entry.path().filename()) == 0)
            stray += " " + entry.path().filename().string();
    return stray.empty() ? "" : "left in " + dir + ":" + stray;
}

/* Whether auth opens the file of authid: mounts and unmounts again. */
bool opensWith(const char *authid, const char *auth)
{
    forgetFakedMounts();
    int rc = mountPrimary(authid, auth);
    ecryptfs_unmount(kUser);
    return rc == 0;
}

using StorageFaultTest = StorageTest;

TEST_F(StorageFaultTest, FirstMount)
{
    auto fresh = [] {
        std::error_code error;
        fs::remove_all(userSystemDir(), error);
        fs::remove_all(userPath(), error);
        fs::remove_all(mediaPath(), error);
        unlinkKeyrings(keyringName());
        resetInterposer();
        forgetFakedMounts();
    };
    auto check = [](int rc) -> std::string {
        std::string stray = strayEntries(payloadDir(), {"payloads"});
        if (!stray.empty())
            return stray;
        bool present = exists(payloadFile());
        ecryptfs_unmount(kUser);
        if (rc == 0 && !present)
            return "mounted without a payload file";
        if (present && !opensWith("0", kAuth))
            return "the payload file does not open with its authentication data";
        return "";
    };
    sweep({"first mount", "eCryptfs", fresh, [] { return mountPrimary(); }, &kMountFailures,
           check});
    sweep({"first mount without renameat2", "eCryptfs", fresh,
           [] {
               withoutRenameat2(true);
               int rc = mountPrimary();
               withoutRenameat2(false);
               return rc;
           },
           &kMountFailures, check});
}

class UpdateFaultTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        ASSERT_EQ(mountPrimary(), 0);
        stored = readBytes(payloadFile());
    }
    /* The payload file as the first mount made it, its keys in the keyring. */
    void restore()
    {
        resetInterposer();
        ecryptfs_unmount(kUser);
        forgetFakedMounts();
        std::error_code error;
        fs::remove(payloadFile(kUser, "7"), error);
        writeBytes(payloadFile(), stored, 0400);
        ASSERT_EQ(chown(payloadFile().c_str(), 1000, 1000), 0);
        ASSERT_EQ(mountPrimary(), 0);
    }
    Bytes stored;
};

TEST_F(UpdateFaultTest, UpdateOfAuthid0)
{
    sweep({"update of authid 0", "eCryptfs", [this] { restore(); },
           [] { return updatePrimary("0", kOtherAuth); }, &kUpdateFailures,
           [](int rc) -> std::string {
               std::string stray = strayEntries(payloadDir(), {"payloads"});
               if (!stray.empty())
                   return stray;
               ecryptfs_unmount(kUser);
               bool opensNew = opensWith("0", kOtherAuth);
               bool opensOld = opensWith("0", kAuth);
               if (rc == 0 && !opensNew)
                   return "re-wrapped, but the new authentication data does not open it";
               if (!opensNew && !opensOld)
                   return "neither the old nor the new authentication data opens it";
               return "";
           }});
}

TEST_F(UpdateFaultTest, UpdateOfANewAuthid)
{
    sweep({"update of a new authid", "eCryptfs", [this] { restore(); },
           [] { return updatePrimary("7", kOtherAuth); }, &kUpdateFailures,
           [](int rc) -> std::string {
               std::string stray = strayEntries(payloadDir(), {"payloads", "7_payloads"});
               if (!stray.empty())
                   return stray;
               bool present = exists(payloadFile(kUser, "7"));
               ecryptfs_unmount(kUser);
               if (rc == 0 && !present)
                   return "re-wrapped, but there is no file";
               if (present && !opensWith("7", kOtherAuth))
                   return "the new file does not open with the new authentication data";
               if (!opensWith("0", kAuth))
                   return "the first file no longer opens with its authentication data";
               return "";
           }});
}

constexpr int kSaltUser = 10;
constexpr const char *kSaltDir = "/data/system/users/10/.Zenvola";
constexpr const char *kSaltFile = "/data/system/users/10/.Zenvola/salt_removable";

class SaltFaultTest : public rmtest::RemovableTest {};

TEST_F(SaltFaultTest, SaltCreation)
{
    useCard();
    prepareUserSystemDir("10");
    startService();
    /* The helper channel stays open once made: made before the count. */
    ASSERT_EQ(ecryptfsMountRemovable(kSaltUser, rmtest::kCardAuth), 0);
    sweep({"salt creation", "eCryptfsRemovable",
           [] {
               resetInterposer();
               std::error_code error;
               fs::remove_all(kSaltDir, error);
           },
           [] { return ecryptfsMountRemovable(kSaltUser, rmtest::kCardAuth); }, &kSaltFailures,
           [](int rc) -> std::string {
               std::string stray = strayEntries(kSaltDir, {"salt_removable"});
               if (!stray.empty())
                   return stray;
               struct stat st;
               bool present = lstat(kSaltFile, &st) == 0;
               if (rc == 0 && !present)
                   return "mounted without a salt";
               if (present && (!S_ISREG(st.st_mode) || st.st_size != 32))
                   return "a salt that is not 32 bytes";
               return "";
           }});
}

} // namespace
} // namespace ecrtest
