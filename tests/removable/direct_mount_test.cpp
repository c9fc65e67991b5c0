/* The card encrypted in the calling process: the storage workers in their
 * removable variant on the directory under the internal card path. The
 * eCryptfs mount is interposed (this kernel has none); the keys are real. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <libnamespaces.h>

#include "interpose.h"
#include "removable_fixture.h"
#include "storage_fixture.h"
#include "zv_test_support.h"

namespace rmtest {
namespace {

// The mount and the unmount each have their own code for the same case, where no directory name
// can be built because the internal card path is empty or the user text is not a number.
constexpr int kNoDirectoryName = -215;
constexpr int kCannotBuild = -203;
constexpr int kNoAuth = -204;
constexpr int kUnmountNoName = -220;

// Every call here runs in the test process itself, so results are read from the interposer's
// records and the kernel keyring, not from a service record.
class DirectMountTest : public RemovableTest {
protected:
    void SetUp() override
    {
        RemovableTest::SetUp();
        useCard();
        prepareUserSystemDir(kUser);
        // Has to be the same name the library builds from the properties set by useCard; the tests
        // compare mount targets with it character by character.
        mountedDir = cardDir(kInternalCardPath, kUser);
    }
    void TearDown() override
    {
        // Keyrings linked to the user keyring do not vanish with the test's /data, so both names
        // are unlinked here. TearDown also runs after a failed ASSERT, which keeps a leftover key
        // out of the next test's lookups.
        ecrtest::unlinkKeyrings(ecrtest::keyringName());
        ecrtest::unlinkKeyrings(ecrtest::keyringName() + "_removable");
        RemovableTest::TearDown();
    }
    int mountCard(const char *auth = ecrtest::kAuth)
    {
        return ecryptfs_mount_removable(kUser, kSig, kFnekSig, auth);
    }
    std::string mountedDir;
};

TEST_F(DirectMountTest, NoInternalCardPathTouchesNothing)
{
    // SetUp has already made the internal directory, and it stays on disk; only the property is
    // now empty. The refusal therefore comes from the empty path and not from a missing directory.
    useCard(kCardPath, "");
    EXPECT_EQ(mountCard(), kNoDirectoryName);
    EXPECT_EQ(ecryptfs_unmount_removable(kUser), kUnmountNoName);
    EXPECT_TRUE(ecrtest::mountCalls().empty());
    EXPECT_TRUE(ecrtest::unmountCalls().empty());
    EXPECT_EQ(ecrtest::keyCallCount(), 0);
    EXPECT_FALSE(exists(ecrtest::removablePayloadFile()));
}

TEST_F(DirectMountTest, UserTextThatIsNotANumberIsRefusedBeforeAnything)
{
    // The first two would step out of the card directory if pasted into its name. The last is all
    // digits, but eleven of them, more than a 32-bit int holds (2147483647).
    for (const char *user : {"../10", "10/..", "", "abc", "12345678901"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(ecryptfs_mount_removable(user, kSig, kFnekSig, ecrtest::kAuth),
                  kNoDirectoryName);
        EXPECT_EQ(ecryptfs_unmount_removable(user), kUnmountNoName);
    }
    EXPECT_EQ(ecryptfs_mount_removable(nullptr, kSig, kFnekSig, ecrtest::kAuth), kNoDirectoryName);
    EXPECT_EQ(ecrtest::keyCallCount(), 0);
    EXPECT_TRUE(ecrtest::mountCalls().empty());
}

TEST_F(DirectMountTest, MissingSignatureIsRefusedBeforeAnyKey)
{
    // Each signature is left out alone, so a check of just one of them would not pass.
    EXPECT_EQ(ecryptfs_mount_removable(kUser, nullptr, kFnekSig, ecrtest::kAuth), kCannotBuild);
    EXPECT_EQ(ecryptfs_mount_removable(kUser, kSig, nullptr, ecrtest::kAuth), kCannotBuild);
    EXPECT_EQ(ecrtest::keyCallCount(), 0);
    EXPECT_FALSE(exists(ecrtest::removablePayloadFile()));
}

TEST_F(DirectMountTest, NullAuthIsRefusedAfterTheDirectoryIsMade)
{
    // Unlike the refusals above, this one comes late: the directory already exists and stays, but
    // no key call has been made.
    EXPECT_EQ(mountCard(nullptr), kNoAuth);
    ASSERT_TRUE(exists(mountedDir));
    EXPECT_EQ(lstatOf(mountedDir).st_mode & 07777, 0755u);
    EXPECT_EQ(zvtest::countLog("system", 'I', kStorageTag, "Created user directory " + mountedDir),
              1);
    EXPECT_EQ(ecrtest::keyCallCount(), 0);
}

TEST_F(DirectMountTest, MountsOnceWithThreeKeysAndUnmountsOnlyTheCard)
{
    ASSERT_EQ(mountCard(), 0);
    ASSERT_EQ(ecrtest::mountCalls().size(), 1u);
    const ecrtest::MountCall &call = ecrtest::mountCalls()[0];
    // Source and target are the same directory: the encrypted view is stacked over the very files
    // it stores.
    EXPECT_EQ(call.type, "ecryptfs_vfat");
    EXPECT_EQ(call.target, mountedDir);
    EXPECT_EQ(call.source, mountedDir);
    EXPECT_EQ(call.data, std::string("ecryptfs_sig=") + kSig + ",ecryptfs_fnek_sig=" + kFnekSig +
                             ",ecryptfs_cipher=aes,ecryptfs_key_bytes=32");
    std::vector<ecrtest::Bytes> records;
    EXPECT_TRUE(ecrtest::decodeRecords(ecrtest::readBytes(ecrtest::removablePayloadFile()), 3,
                                       &records));
    // findKey gives a positive serial when the key exists and a negative number when it does not;
    // the search inside this keyring below depends on the first case.
    long keyring = ecrtest::findKey("keyring", ecrtest::keyringName() + "_removable",
                                    ecrtest::kUserKeyring);
    ASSERT_GT(keyring, 0);
    EXPECT_GT(ecrtest::findKey("encrypted", kSig, keyring), 0);
    EXPECT_GT(ecrtest::findKey("encrypted", kFnekSig, keyring), 0);

    /* The primary storage's keyring is not the card's to remove. */
    long primary = syscall(SYS_add_key, "keyring", ecrtest::keyringName().c_str(), nullptr, 0,
                           ecrtest::kUserKeyring);
    ASSERT_GT(primary, 0);
    EXPECT_EQ(ecryptfs_unmount_removable(kUser), 0);
    ASSERT_FALSE(ecrtest::unmountCalls().empty());
    // Only the last unmount is compared, because the library may make more than one call.
    EXPECT_EQ(ecrtest::unmountCalls().back().target, mountedDir);
    EXPECT_LT(ecrtest::findKey("keyring", ecrtest::keyringName() + "_removable",
                               ecrtest::kUserKeyring),
              0);
    EXPECT_GT(ecrtest::findKey("keyring", ecrtest::keyringName(), ecrtest::kUserKeyring), 0);
}

TEST_F(DirectMountTest, UnmountOfAMissingDirectoryMakesItAndSucceeds)
{
    // Nothing was mounted before, so there is no card keyring either. The failed lookup is logged
    // as an error but does not change the result.
    EXPECT_EQ(ecryptfs_unmount_removable(kUser), 0);
    ASSERT_TRUE(exists(mountedDir));
    EXPECT_EQ(lstatOf(mountedDir).st_mode & 07777, 0755u);
    EXPECT_EQ(zvtest::countLog("system", 'E', kStorageTag,
                               "findkey() returned keyring = -1"),
              1);
}

/* The card's root is writable by others: a link planted at the user's name
 * must not receive root's mount. */
TEST_F(DirectMountTest, LinkAtTheCardDirectoryGetsNoMount)
{
    const std::string elsewhere = "/data/elsewhere";
    makeDir(elsewhere, 0700);
    ASSERT_EQ(symlink(elsewhere.c_str(), mountedDir.c_str()), 0);
    // The refusal has its own code, and the link must still be there afterwards: it is neither
    // followed nor replaced.
    EXPECT_EQ(mountCard(), -212);
    EXPECT_TRUE(ecrtest::mountCalls().empty());
    EXPECT_TRUE(isLink(mountedDir));
}

} // namespace
} // namespace rmtest
