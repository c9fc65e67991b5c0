/*
 * Gives the storage tests their names, paths, file access and key lookups, and brackets each test
 * with setup and cleanup. User id and signatures come from the process id, and the paths, keyring
 * names and mount helpers build on them. Payload records are encoded and decoded here from the
 * same offset and mask tables, so a test can check a file's content without asking the library.
 * The mount and update helpers pass one fixed user and signature set, which leaves authid and auth
 * to vary. Keys outlive a test in the kernel, so teardown unlinks the keyrings as well as removing
 * the directories.
 */
#include "storage_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>

#include "interpose.h"
#include "libnamespaces.h"
#include "settings.h"
#include "zv_test_support.h"

namespace ecrtest {
namespace {

// One offset per record slot and one mask byte per payload position. Encoding adds the offset and
// subtracts the mask, decoding does the reverse, so the two directions must change together.
const uint32_t kLengthOffsets[ZV_PAYLOAD_SLOTS] = ZV_PAYLOAD_LENGTH_OFFSETS_INIT;
const uint8_t kMask[ZV_PAYLOAD_MAX] = ZV_PAYLOAD_MASK_INIT;
constexpr int kIterations = 2000;
constexpr size_t kKeyBytes = 64;

void appendLength(Bytes *out, uint32_t value)
{
    // Lowest byte first: 0x01020304 is appended as 04 03 02 01, the order decodeRecords puts back
    // together.
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/* Keys of these tests live in the user keyring; an anonymous session
 * keyring that links it makes them possessed whatever session the tests
 * were started from. */
class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0) << strerror(errno);
        // The join has to come first: the link goes to whatever session keyring is current, and
        // joining afterwards would leave it behind in the old one.
        ASSERT_EQ(syscall(SYS_keyctl, KEYCTL_LINK, kUserKeyring, KEY_SPEC_SESSION_KEYRING), 0)
            << strerror(errno);
    }
};

// Registered during static initialization, so SetUp runs before the first test of any program that
// links this file. Googletest owns and deletes the object.
const ::testing::Environment *const gKeyringEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

const char *orTestUser(const char *user)
{
    return user != nullptr ? user : testUser();
}

} // namespace

const char *testUser()
{
    // Static, so the returned pointer stays valid for the whole process. Process 412 gets the user
    // "73412".
    static const std::string user = "73" + std::to_string(getpid());
    return user.c_str();
}

const char *signature(int slot)
{
    // Each text is built on first use and then kept, so the returned pointers stay valid. The slot
    // indexes the array unchecked and must be 0 to 4. For process 4660 and slot 2 the text is
    // "000012345a000002": 16 digits, which with the terminator fill the 17 bytes.
    static std::string signatures[5];
    if (signatures[slot].empty()) {
        char text[17];
        snprintf(text, sizeof(text), "%08x%08x", static_cast<unsigned>(getpid()),
                 0x5a000000u + static_cast<unsigned>(slot));
        signatures[slot] = text;
    }
    return signatures[slot].c_str();
}

std::string keyringName() { return std::string("u") + testUser(); }
std::string masterKeyName() { return keyringName() + "_mk"; }

std::string userPath(const char *user) { return std::string("/data/user/") + orTestUser(user); }
std::string mediaPath(const char *user) { return std::string("/data/media/") + orTestUser(user); }
std::string userSystemDir(const char *user)
{
    return std::string("/data/system/users/") + orTestUser(user);
}
std::string payloadDir(const char *user) { return userSystemDir(user) + "/.Zenvola"; }

std::string payloadFile(const char *user, const char *authid)
{
    // Authid "0" has the plain name; authid "7" gives "7_payloads".
    if (strcmp(authid, "0") == 0)
        return payloadDir(user) + "/payloads";
    return payloadDir(user) + "/" + authid + "_payloads";
}

std::string removablePayloadFile(const char *user)
{
    return payloadDir(user) + "/payloads_removable";
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the name itself, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

struct stat statOf(const std::string &path)
{
    // Zeroed because a failed lstat only records a test failure and the struct is returned all the
    // same. ASSERT cannot be used in a function that returns a value.
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

void expectAttributes(const std::string &path, mode_t mode, uid_t uid, gid_t gid)
{
    SCOPED_TRACE(path);
    struct stat st = statOf(path);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so an unexpected one
    // of those fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
}

Bytes readBytes(const std::string &path)
{
    // A file that cannot be opened reads as empty; callers that must tell the two apart need
    // exists().
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string &path, const Bytes &bytes, mode_t mode)
{
    // Removing the name first gives a new inode: a link left at this path is not written through,
    // and mode applies, less the umask, because the file is really created.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

std::vector<std::string> payloadDirEntries(const char *user)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code a missing directory yields an empty list instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator(payloadDir(user), error))
        names.push_back(entry.path().filename());
    return names;
}

Bytes encodeRecord(int slot, const Bytes &payload)
{
    Bytes out;
    // Unsigned arithmetic wraps, so the decoder's subtraction undoes this for any offset. With an
    // offset of 100, a 3-byte payload is stored as length 103.
    appendLength(&out, static_cast<uint32_t>(payload.size()) + kLengthOffsets[slot]);
    // The modulo keeps the mask index in range for payloads longer than the mask, so oversized
    // records can be built; decodeRecords rejects them.
    for (size_t j = 0; j < payload.size(); ++j)
        out.push_back(static_cast<uint8_t>(payload[j] - kMask[j % ZV_PAYLOAD_MAX]));
    return out;
}

Bytes encodeLengthOnly(int slot, uint32_t n)
{
    Bytes out;
    appendLength(&out, n + kLengthOffsets[slot]);
    return out;
}

bool decodeRecords(const Bytes &file, int slots, std::vector<Bytes> *payloads)
{
    payloads->clear();
    size_t offset = 0;
    for (int slot = 0; slot < slots; ++slot) {
        // The offset never passes the file size, so this unsigned subtraction cannot wrap.
        if (file.size() - offset < 4)
            return false;
        uint32_t stored = 0;
        for (int i = 0; i < 4; ++i)
            stored |= static_cast<uint32_t>(file[offset + i]) << (8 * i);
        uint32_t n = stored - kLengthOffsets[slot];
        offset += 4;
        // A stored length below the slot's offset wraps to a huge n and is caught here. The limit
        // also keeps the mask index below in range.
        if (n > ZV_PAYLOAD_MAX || file.size() - offset < n)
            return false;
        Bytes payload;
        for (uint32_t j = 0; j < n; ++j)
            payload.push_back(static_cast<uint8_t>(file[offset + j] + kMask[j]));
        payloads->push_back(payload);
        offset += n;
    }
    // Bytes after the last record make the result false. On a false result the records decoded so
    // far remain in payloads.
    return offset == file.size();
}

long findKey(const char *type, const std::string &description, long destination)
{
    // Returns the key's serial, or -1 with errno set. A key that is found is also linked into
    // destination, so a lookup can change that keyring.
    return syscall(SYS_request_key, type, description.c_str(), nullptr, destination);
}

Bytes readKey(long key)
{
    // The read without a buffer only asks for the length; the second one fetches the data.
    long length = syscall(SYS_keyctl, KEYCTL_READ, key, nullptr, 0);
    if (length < 0)
        return Bytes();
    Bytes out(static_cast<size_t>(length));
    long read = syscall(SYS_keyctl, KEYCTL_READ, key, out.data(), out.size());
    EXPECT_EQ(read, length);
    return out;
}

Bytes expectedMasterKey(const char *auth, const Bytes &random)
{
    Bytes derived(kKeyBytes);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(auth, static_cast<int>(strlen(auth)), random.data(),
                                static_cast<int>(random.size()), kIterations, EVP_sha256(),
                                static_cast<int>(kKeyBytes), derived.data()),
              1);
    Bytes master(kKeyBytes);
    // The random part serves as salt and as XOR operand. If it is shorter than the key, the
    // remaining bytes stay zero.
    for (size_t i = 0; i < kKeyBytes && i < random.size(); ++i)
        master[i] = random[i] ^ derived[i];
    return master;
}

int mountPrimary(const char *authid, const char *auth)
{
    return ecryptfs_mount(kUser, authid, kSig, kFnekSig, kMediaSig, kMediaFnekSig, auth);
}

int updatePrimary(const char *authid, const char *auth)
{
    return ecryptfs_update(kUser, authid, kSig, kFnekSig, kMediaSig, kMediaFnekSig, auth);
}

void unlinkKeyrings(const std::string &name)
{
    // Several keyrings can carry the same name, and each lookup yields one. The bound ends the
    // loop even if an unlink fails and the same keyring keeps being found.
    for (int i = 0; i < 16; ++i) {
        long keyring = findKey("keyring", name, kUserKeyring);
        if (keyring < 1)
            return;
        syscall(SYS_keyctl, KEYCTL_UNLINK, keyring, kUserKeyring);
    }
}

void StorageTest::SetUp()
{
    resetInterposer();
    forgetFakedMounts();
    zvtest::clearLog();
    // The user's mount points and the payload directory are not created here; a test that needs
    // them beforehand makes them itself.
    std::filesystem::create_directories(userSystemDir());
    std::filesystem::create_directories("/data/user");
    std::filesystem::create_directories("/data/media");
}

void StorageTest::TearDown()
{
    resetInterposer();
    forgetFakedMounts();
    unlinkKeyrings(keyringName());
    unlinkKeyrings(keyringName() + "_removable");
    // Errors are ignored because a test may never have created some of these directories.
    std::error_code error;
    std::filesystem::remove_all(userSystemDir(), error);
    std::filesystem::remove_all(userPath(), error);
    std::filesystem::remove_all(mediaPath(), error);
}

} // namespace ecrtest
