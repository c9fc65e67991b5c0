/*
 * A user's card directory on the real kernel: the library's removable key
 * set in the real keyring, and eCryptfs on the card directory with those
 * keys, written, unmounted by the library and read again as ciphertext.
 *
 * The removable variant mounts the device kernel's type "ecryptfs_vfat".
 * Where this machine's kernel has it, the library's own mount is used;
 * where it has only "ecryptfs", the library's mount is expected to fail
 * with its mount code and the same directory is mounted by hand, as
 * "ecryptfs", with the signatures of the keys the library loaded.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libnamespaces.h"
#include "vm_support.h"

namespace {

constexpr const char *kUser = "11";
constexpr const char *kSystemUserDir = "/data/system/users/11";
constexpr const char *kInternalCard = "/data/card_internal";
constexpr const char *kSerial = "VMCARD01";
constexpr const char *kCardDir = "/data/card_internal/_zv_VMCARD01_11";
constexpr const char *kKeyring = "u11_removable";
constexpr const char *kPropertyFile = "/tmp/zv-vm-properties";
constexpr const char *kSig = "1a2b3c4d5e6f7081";
constexpr const char *kFnekSig = "8192a3b4c5d6e7f8";
constexpr int kMountFailed = -212;
constexpr int kMarkerRepeats = 300;

bool kernelHas(const std::string &type)
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t'))
            return true;
    return false;
}

class CardStorage : public testing::Test {
protected:
    void SetUp() override
    {
        cleanState();
        std::ofstream(kPropertyFile) << "sys.sdcard.internalPath=" << kInternalCard << "\n"
                                     << "ro.serialno=" << kSerial << "\n";
        setenv("ZV_PROPERTY_FILE", kPropertyFile, 1);
        ASSERT_TRUE(zvvm::makeSystemUserDir(kSystemUserDir));
        ASSERT_TRUE(zvvm::makeDir(kInternalCard, 0775, 0, 1023));
        password_ = "card-" + zvvm::randomText(20);
        marker_ = "zv-card-plaintext-" + zvvm::randomText(24);
    }
    void TearDown() override
    {
        cleanState();
        unsetenv("ZV_PROPERTY_FILE");
    }
    static void cleanState()
    {
        zvvm::detachAll(kCardDir);
        zvvm::unlinkUserKeyrings(kKeyring);
        zvvm::removeTree(kInternalCard);
        zvvm::removeTree(kSystemUserDir);
    }
    std::string contents() const { return zvvm::markedLines(marker_, kMarkerRepeats); }
    /* The library's mount, or (kernel without the vendor type) the library's
     * keys and a mount by hand of the same directory with them. */
    void mountCard()
    {
        int rc = ecryptfs_mount_removable(kUser, kSig, kFnekSig, password_.c_str());
        if (kernelHas("ecryptfs_vfat")) {
            ASSERT_EQ(rc, 0);
            return;
        }
        ASSERT_EQ(rc, kMountFailed) << "the library mounts only \"ecryptfs_vfat\"";
        ASSERT_GT(zvvm::findUserKeyring(kKeyring), 0) << "the library loaded no keys";
        std::string options = std::string("ecryptfs_sig=") + kSig + ",ecryptfs_fnek_sig=" +
                              kFnekSig + ",ecryptfs_cipher=aes,ecryptfs_key_bytes=32";
        ASSERT_EQ(mount(kCardDir, kCardDir, "ecryptfs", 0, options.c_str()), 0) << strerror(errno);
    }
    std::string password_;
    std::string marker_;
};

TEST_F(CardStorage, WrittenThroughTheMountStoredAsCiphertextReadAgainAfterRemount)
{
    ASSERT_NO_FATAL_FAILURE(mountCard());
    EXPECT_TRUE(zvvm::isMountPoint(kCardDir));
    const std::string plainPath = std::string(kCardDir) + "/holiday.txt";
    ASSERT_TRUE(zvvm::writeFile(plainPath, contents()));

    ASSERT_EQ(ecryptfs_unmount_removable(kUser), 0);
    EXPECT_FALSE(zvvm::isMountPoint(kCardDir));
    EXPECT_LT(zvvm::findUserKeyring(kKeyring), 0) << "the card's keys stayed in the keyring";
    auto lower = zvvm::scanTree(kCardDir);
    ASSERT_EQ(lower.size(), 1u);
    EXPECT_EQ(lower[0].name.rfind(zvvm::kEncryptedNamePrefix, 0), 0u) << lower[0].name;
    EXPECT_FALSE(zvvm::contains(lower[0].bytes, marker_.substr(0, 16)));

    /* The stored key set opens it again. */
    ASSERT_NO_FATAL_FAILURE(mountCard());
    std::string back;
    ASSERT_TRUE(zvvm::readFile(plainPath, &back)) << strerror(errno);
    EXPECT_EQ(back, contents());
    ASSERT_EQ(ecryptfs_unmount_removable(kUser), 0);
}

} // namespace
