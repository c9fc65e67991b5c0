/*
 * Tests the key-set building blocks directly: loading a payload file into a keyring, writing one
 * key's record, deriving the hash, and naming keyrings. The loader tests let a real mount produce
 * a valid file, split it into records and join altered ones into crafted files. Each outcome is
 * judged by the return code, by the log and by what the kernel keyring then holds. The log is
 * shared by the whole process, so it is cleared before the step whose messages are counted.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "ecryptfs/ecryptfs_internal.h"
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

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

/* A keyring of the test's own, made afresh so that what a load added shows. */
long freshKeyring()
{
    // A keyring cannot be updated through add_key, so adding one under an existing name puts a
    // new, empty keyring in place of the old link. Keys from an earlier case cannot be found in
    // it.
    return syscall(SYS_add_key, "keyring", keyringName().c_str(), nullptr, 0, kUserKeyring);
}

// Keeps the image of a valid payload file and its five decoded payloads as raw material for
// crafted files.
class LoaderTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        // The mount makes the library write the payload file and its directory, which the crafted
        // path below needs. A failed assertion here skips the test body.
        ASSERT_EQ(mountPrimary(), 0);
        valid = readBytes(payloadFile());
        ASSERT_TRUE(decodeRecords(valid, 5, &records));
        path = payloadDir() + "/crafted";
    }

    Bytes record(int slot) const { return encodeRecord(slot, records[slot]); }

    Bytes valid;
    std::vector<Bytes> records;
    std::string path;
};

TEST_F(LoaderTest, CorruptTruncatedAndOversizedRecordsFailWithTheirMessages)
{
    // Each text in messages must be logged exactly once and each in absent not at all.
    // masterLoaded says whether slot 0 reached the keyring before loading ended.
    struct Case {
        const char *name;
        Bytes file;
        int result;
        std::vector<std::string> messages;
        std::vector<std::string> absent;
        bool masterLoaded;
    };
    Bytes r = records[0];
    Bytes record2 = record(2);
    // The length field still states the full size while ten bytes are missing, so the payload read
    // comes up short.
    record2.resize(record2.size() - 10);
    // Slot 0 must hold 64 bytes, and a later slot at most 511. At 511 the size check passes and
    // adding the key fails instead, giving -101; at 512 the size itself is refused with -1.
    // Failures after slot 0 expect the master key to be present: the loader does not take back
    // keys it has already added. An empty or destroyed file fails in slot 0 and logs two messages,
    // one for the record and one for its length.
    const Case cases[] = {
        {"length 0 ends loading early", concat({encodeRecord(0, {}), record(1)}), 0,
         {"error reading key payload from file, rc = 0"}, {}, false},
        {"slot 0 of 63 bytes", concat({encodeRecord(0, Bytes(r.begin(), r.end() - 1)), record(1)}),
         -1, {"bad key length"}, {}, false},
        {"slot 0 of 65 bytes", concat({encodeRecord(0, concat({r, {1}})), record(1)}), -1,
         {"bad key length"}, {}, false},
        {"511-byte export passes the size check", concat({record(0), encodeRecord(1, Bytes(511, 'a'))}),
         -101, {"failed to add key with i=1"}, {"payload is too large"}, true},
        {"512-byte export is refused", concat({record(0), encodeRecord(1, Bytes(512, 'a'))}), -1,
         {"payload is too large"}, {"failed to add key with i=1"}, true},
        {"length above 512 is refused unread",
         concat({record(0), encodeLengthOnly(1, 513), Bytes(600, 'a')}), -1,
         {"payload is too large"}, {"read() failed"}, true},
        {"huge length field", concat({record(0), Bytes(4, 0xff)}), -1, {"payload is too large"},
         {}, true},
        {"truncated payload",
         concat({record(0), record(1), record2}), -1,
         {"read() failed"}, {}, true},
        {"truncated length field", concat({record(0), Bytes(2, 0)}), -1, {"read() failed"}, {},
         true},
        {"empty file", {}, -1, {"read() failed", "bad key length"}, {}, false},
        {"destroyed file", Bytes(valid.size(), 0xff), -1, {"payload is too large", "bad key length"},
         {}, false},
        {"trailing bytes are ignored", concat({valid, Bytes(100, 0x55)}), 0, {}, {}, true},
    };
    // A named string, because the descriptions array keeps only its pointer. The array is indexed
    // by slot: the master key first, then the four signatures.
    const std::string master = masterKeyName();
    const char *descriptions[5] = {master.c_str(), kSig, kFnekSig, kMediaSig, kMediaFnekSig};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path, c.file);
        long keyring = freshKeyring();
        ASSERT_GT(keyring, 0);
        zvtest::clearLog();
        EXPECT_EQ(ecryptfs_loadkeys(path.c_str(), static_cast<key_serial_t>(keyring),
                                    descriptions, kAuth),
                  c.result);
        for (const std::string &message : c.messages)
            EXPECT_EQ(systemLog('E', message), 1) << message;
        for (const std::string &message : c.absent)
            EXPECT_EQ(zvtest::countLogContaining(message), 0) << message;
        EXPECT_EQ(findKey("user", masterKeyName(), keyring) > 0, c.masterLoaded);
    }
}

TEST_F(LoaderTest, OversizedLengthIsRefusedBeforeThePayloadIsRead)
{
    writeBytes(path, concat({encodeLengthOnly(1, 513), Bytes(600, 'a')}));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned char buffer[ECRYPTFS_PAYLOAD_MAX];
    // Starts at a value that is neither 0 nor valid here, so the check below proves that the
    // reader reset it.
    size_t length = 99;
    EXPECT_FALSE(ecryptfs_read_record(fd, 1, buffer, &length));
    EXPECT_EQ(length, 0u);
    // Only the four-byte length field was consumed; the 600 bytes after it are still unread.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    close(fd);
}

TEST_F(LoaderTest, LoaderRefusesLinksAndNonRegularFiles)
{
    const std::string master = masterKeyName();
    const char *descriptions[5] = {master.c_str(), kSig, kFnekSig, kMediaSig, kMediaFnekSig};
    long keyring = freshKeyring();
    // The link leads to a valid payload file, so nothing but the link itself can be the reason for
    // the refusal.
    ASSERT_EQ(symlink(payloadFile().c_str(), path.c_str()), 0);
    EXPECT_EQ(ecryptfs_loadkeys(path.c_str(), static_cast<key_serial_t>(keyring), descriptions, kAuth),
              -1);
    unlink(path.c_str());
    // Opening a FIFO for reading normally blocks until a writer comes. There is none, so the
    // loader must return without waiting for one.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(ecryptfs_loadkeys(path.c_str(), static_cast<key_serial_t>(keyring), descriptions, kAuth),
              -1);
    EXPECT_EQ(systemLog('E', std::string("open() returned -1, errno = ") + strerror(ELOOP)), 1);
    EXPECT_EQ(systemLog('E', std::string("open() returned -1, errno = ") + strerror(EINVAL)), 1);
    EXPECT_LT(findKey("user", masterKeyName(), keyring), 0);
}

using PayloadWriterTest = StorageTest;

TEST_F(PayloadWriterTest, RecordsTheReaderWouldRefuseAreNeverWritten)
{
    // The limit depends on the slot: slot 0 may hold 512 bytes, the others 511, hence size 512
    // appears once as written and once as refused.
    struct Case {
        int slot;
        size_t size;
        bool written;
    } cases[] = {{0, 64, true}, {1, 511, true}, {0, 512, true},
                 {1, 512, false}, {0, 513, false}, {2, 600, false}};
    long keyring = freshKeyring();
    ASSERT_GT(keyring, 0);
    const std::string path = payloadDir() + "/written";
    // No mount has run in this test, so the directory has to be made by hand.
    ASSERT_EQ(mkdir(payloadDir().c_str(), 0700), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + "/" + std::to_string(c.size));
        Bytes payload(c.size);
        // The pattern runs 3, 10, 17 and so on modulo 256 and repeats only after 256 bytes, so
        // lost or shifted bytes show in the comparison.
        for (size_t i = 0; i < c.size; ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + 3);
        // The same description each time makes the kernel update the one user key in place.
        long key = syscall(SYS_add_key, "user", "zv_payload_probe", payload.data(), payload.size(),
                           keyring);
        ASSERT_GT(key, 0) << strerror(errno);
        // O_EXCL below would fail on the file of the previous round. In the first round there is
        // nothing to remove, and the error is ignored.
        unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        zvtest::clearLog();
        int rc = write_key_payload(fd, static_cast<key_serial_t>(key), c.slot);
        close(fd);
        if (c.written) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(readBytes(path), encodeRecord(c.slot, payload));
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_EQ(systemLog('E', "payload is too large"), 1);
            // Not even the length field may be written, or the file would hold a record cut short.
            EXPECT_TRUE(readBytes(path).empty());
        }
    }
    // Slots run from 0 to 4, so 5 is the first one past the end.
    EXPECT_LT(write_key_payload(0, static_cast<key_serial_t>(keyring), 5), 0);
}

TEST(HashAuthDataTest, MatchesPbkdf2AndRefusesBadBuffers)
{
    const unsigned char salt[64] = {1, 2, 3, 4, 5};
    unsigned char out[64];
    unsigned char expected[64];
    // The reference comes straight from OpenSSL. 64 bytes take two SHA-256 blocks of 32, so the
    // second block is compared as well.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("secret", 6, salt, 64, 2000, EVP_sha256(), 64, expected), 1);
    EXPECT_EQ(ecryptfs_hashauthdata("secret", 6, salt, 64, out, 64), 0);
    EXPECT_EQ(memcmp(out, expected, 64), 0);
    /* Only the first auth_len bytes count. */
    EXPECT_EQ(ecryptfs_hashauthdata("secretXYZ", 6, salt, 64, out, 64), 0);
    EXPECT_EQ(memcmp(out, expected, 64), 0);

    // Each case spoils one argument and leaves the others valid. OpenSSL itself takes a password
    // length of -1 to mean "use strlen", so the refusal has to come from the library's own check.
    struct Case {
        const char *name;
        const char *auth;
        int authLength;
        const unsigned char *salt;
        int saltLength;
        unsigned char *out;
        int outLength;
    } refused[] = {
        {"negative auth length", "secret", -1, salt, 64, out, 64},
        {"negative salt length", "secret", 6, salt, -1, out, 64},
        {"negative output length", "secret", 6, salt, 64, out, -1},
        {"null auth", nullptr, 6, salt, 64, out, 64},
        {"null salt", "secret", 6, nullptr, 64, out, 64},
        {"null output", "secret", 6, salt, 64, nullptr, 64},
    };
    for (const Case &c : refused)
        EXPECT_EQ(ecryptfs_hashauthdata(c.auth, c.authLength, c.salt, c.saltLength, c.out,
                                        c.outLength),
                  -1)
            << c.name;
}

TEST(KeyNamesTest, KeyringNamesAndExports)
{
    // The name is allocated for the caller; OwnedText releases it with free.
    OwnedText primary(get_keyring_name("12", false), free);
    OwnedText removable(get_keyring_name("12", true), free);
    ASSERT_TRUE(primary && removable);
    EXPECT_STREQ(primary.get(), "u12");
    EXPECT_STREQ(removable.get(), "u12_removable");
    EXPECT_EQ(DESCRIPTION_LENGTH, 16);
    ASSERT_NE(DEFAULT_AUTH_DATA, nullptr);
    // strspn counts the leading characters from the set, so the first one that is not a lower-case
    // hex digit, or the end, is at index 31.
    EXPECT_EQ(strspn(DEFAULT_AUTH_DATA, "0123456789abcdef"), 31u);
    EXPECT_LT(findkey("keyring", nullptr, ECRYPTFS_USER_KEYRING), 1);
    zvtest::clearLog();
    // A null user id yields null and is logged with the same text as a failed allocation.
    EXPECT_EQ(get_keyring_name(nullptr, false), nullptr);
    EXPECT_EQ(systemLog('E', "external/libnamespaces/src/ecryptfs:58  malloc failed"), 1);
}

} // namespace
} // namespace ecrtest
