/*
 * The machine itself: its kernel mounts eCryptfs with keys set up by hand,
 * without the library. When these fail, the storage tests' failures say
 * nothing about the library.
 */
#include <errno.h>
#include <linux/keyctl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vm_support.h"

namespace {

constexpr const char *kBaselineKeyring = "zv_vm_baseline";
constexpr const char *kBaselineMasterKey = "zv_vm_baseline_mk";
// The encrypted key's description is also the signature named in the mount options. A key of the
// "ecryptfs" format accepts only 16 hexadecimal characters here.
constexpr const char *kBaselineSig = "5a5a0123456789ab";
constexpr const char *kBaselineDir = "/tmp/zv-vm-baseline";
constexpr size_t kMasterKeyLength = 64;

// A line of /proc/filesystems is either "nodev", a tab and the name, or just a tab and the name.
// Splitting on whitespace puts the name second in the first form and first in the other, so both
// words are compared. An unreadable file yields no lines and the answer false.
bool kernelHasFilesystem(const std::string &type)
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        if (first == type || second == type)
            return true;
    }
    return false;
}

class KernelEcryptfs : public testing::Test {
protected:
    void SetUp() override
    {
        // Detaching comes first: with a mount still up, the removal would work on the mounted view
        // and could not remove the mount point itself.
        zvvm::detachAll(kBaselineDir);
        zvvm::removeTree(kBaselineDir);
        zvvm::unlinkUserKeyrings(kBaselineKeyring);
    }
    void TearDown() override
    {
        zvvm::detachAll(kBaselineDir);
        zvvm::removeTree(kBaselineDir);
        zvvm::unlinkUserKeyrings(kBaselineKeyring);
    }

    /* Keyring, master key and one encrypted key of the "ecryptfs" format. */
    void addKeys()
    {
        // Both keys below go into this keyring, so unlinking it from the user keyring is enough to
        // clean up after a test.
        long keyring = syscall(SYS_add_key, "keyring", kBaselineKeyring, nullptr, 0,
                               (long)KEY_SPEC_USER_KEYRING);
        ASSERT_GT(keyring, 0) << strerror(errno);
        unsigned char master[kMasterKeyLength];
        memset(master, 0x5a, sizeof master);
        // The master key must exist before the encrypted key, because the kernel looks it up by
        // its description while creating that one.
        ASSERT_GT(syscall(SYS_add_key, "user", kBaselineMasterKey, master, sizeof master, keyring), 0)
            << strerror(errno);
        // Asks the kernel for a new random key of 64 bytes, wrapped by the user-type master key.
        // The size passed on leaves out the terminating null.
        std::string command = std::string("new ecryptfs user:") + kBaselineMasterKey + " 64";
        ASSERT_GT(syscall(SYS_add_key, "encrypted", kBaselineSig, command.c_str(), command.size(),
                          keyring),
                  0)
            << strerror(errno);
    }
};

TEST_F(KernelEcryptfs, ModuleIsLoaded)
{
    EXPECT_TRUE(kernelHasFilesystem("ecryptfs")) << "ecryptfs.ko was not loaded by /init";
}

TEST_F(KernelEcryptfs, MountsWithKeysAddedByHandAndStoresCiphertext)
{
    ASSERT_NO_FATAL_FAILURE(addKeys());
    ASSERT_TRUE(zvvm::makeDir(kBaselineDir, 0700, 0, 0));
    // One signature serves both file contents and file names; 32 key bytes select AES-256.
    std::string options = std::string("ecryptfs_sig=") + kBaselineSig +
                          ",ecryptfs_fnek_sig=" + kBaselineSig +
                          ",ecryptfs_cipher=aes,ecryptfs_key_bytes=32";
    /* EINVAL here usually means ecb(aes) is missing (crypto/ecb.ko). */
    ASSERT_EQ(mount(kBaselineDir, kBaselineDir, "ecryptfs", 0, options.c_str()), 0)
        << strerror(errno);
    const std::string plain = "baseline plaintext " + zvvm::randomText(32);
    ASSERT_TRUE(zvvm::writeFile(std::string(kBaselineDir) + "/baseline.txt", plain));
    std::string back;
    ASSERT_TRUE(zvvm::readFile(std::string(kBaselineDir) + "/baseline.txt", &back));
    EXPECT_EQ(back, plain);
    // The directory is mounted over itself, so the encrypted files show up under this path only
    // once the mount is gone.
    ASSERT_EQ(umount(kBaselineDir), 0) << strerror(errno);

    auto lower = zvvm::scanTree(kBaselineDir);
    // One file was written, so one entry is expected; the fatal check also guards the accesses to
    // lower[0] below.
    ASSERT_EQ(lower.size(), 1u);
    EXPECT_EQ(lower[0].name.rfind(zvvm::kEncryptedNamePrefix, 0), 0u) << lower[0].name;
    EXPECT_FALSE(zvvm::contains(lower[0].bytes, plain));
}

/* The removable variant mounts the vendor type "ecryptfs_vfat", which the
 * distribution kernel does not have; it is covered on the host with an
 * interposed mount, never faked here. */
TEST_F(KernelEcryptfs, RemovableTypeEcryptfsVfat)
{
    if (!kernelHasFilesystem("ecryptfs_vfat"))
        GTEST_SKIP() << "this kernel has no \"ecryptfs_vfat\" file system "
                        "(a device kernel's type), so the removable storage is not "
                        "mounted for real here";
    ASSERT_NO_FATAL_FAILURE(addKeys());
    ASSERT_TRUE(zvvm::makeDir(kBaselineDir, 0700, 0, 0));
    std::string options = std::string("ecryptfs_sig=") + kBaselineSig +
                          ",ecryptfs_fnek_sig=" + kBaselineSig +
                          ",ecryptfs_cipher=aes,ecryptfs_key_bytes=32";
    ASSERT_EQ(mount(kBaselineDir, kBaselineDir, "ecryptfs_vfat", 0, options.c_str()), 0)
        << strerror(errno);
    EXPECT_EQ(umount(kBaselineDir), 0) << strerror(errno);
}

} // namespace
