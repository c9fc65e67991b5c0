/* Helpers of the storage tests: the payload format read independently of
 * the library, kernel key lookups, and a fixture that cleans up keys. */
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ecrtest {

using Bytes = std::vector<uint8_t>;

/* A user id of this test process: the keyrings are the kernel's, shared by
 * test programs running side by side, and no host keyring carries it. */
const char *testUser();
#define kUser (::ecrtest::testUser())
/* "u<user>" and "u<user>_mk". */
std::string keyringName();
std::string masterKeyName();
constexpr const char *kAuth = "correct horse battery staple";
constexpr const char *kOtherAuth = "tr0ub4dor&3";
/* The signatures of slots 1 to 4, of this process too: the kernel looks a
 * key up by its description in every keyring the process reaches. */
const char *signature(int slot);
#define kSig (::ecrtest::signature(1))
#define kFnekSig (::ecrtest::signature(2))
#define kMediaSig (::ecrtest::signature(3))
#define kMediaFnekSig (::ecrtest::signature(4))
constexpr long kUserKeyring = -4;
constexpr unsigned long kKeyPermissions = 0x1e1e0000ul;

std::string userPath(const char *user = nullptr);
std::string mediaPath(const char *user = nullptr);
std::string userSystemDir(const char *user = nullptr);
std::string payloadDir(const char *user = nullptr);
std::string payloadFile(const char *user = nullptr, const char *authid = "0");
std::string removablePayloadFile(const char *user = nullptr);

bool exists(const std::string &path);
struct stat statOf(const std::string &path);
/* Expects exactly this mode (permission bits), owner and group at path. */
void expectAttributes(const std::string &path, mode_t mode, uid_t uid, gid_t gid);
Bytes readBytes(const std::string &path);
void writeBytes(const std::string &path, const Bytes &bytes, mode_t mode = 0400);
/* Files in the payload directory (drafts left behind would show here). */
std::vector<std::string> payloadDirEntries(const char *user = nullptr);

/* One record with a payload of n bytes (stored length n + offset). */
Bytes encodeRecord(int slot, const Bytes &payload);
/* A record header whose length field decodes to n, with no payload. */
Bytes encodeLengthOnly(int slot, uint32_t n);
/* Decodes records of slots 0 .. slots-1; false when the bytes do not hold
 * exactly that many records. */
bool decodeRecords(const Bytes &file, int slots, std::vector<Bytes> *payloads);

long findKey(const char *type, const std::string &description, long destination);
Bytes readKey(long key);
/* R XOR PBKDF2-HMAC-SHA256(auth, R, 2000, 64), computed here. */
Bytes expectedMasterKey(const char *auth, const Bytes &random);

int mountPrimary(const char *authid = "0", const char *auth = kAuth);
int updatePrimary(const char *authid, const char *auth);
/* Unlinks every keyring of this name from the user keyring. */
void unlinkKeyrings(const std::string &name);

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace ecrtest
