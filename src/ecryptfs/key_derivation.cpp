/* The master key: R XOR PBKDF2-HMAC-SHA256(auth data, R, 2000, 64). */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/syscalls.h"
#include "common/test_seams.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"
#include "libnamespaces.h"

const char *DEFAULT_AUTH_DATA = ZV_DEFAULT_AUTH_DATA;
const int DESCRIPTION_LENGTH = 16; /* the kernel's "ecryptfs" key descriptions */

namespace {

constexpr const char *kRandomDevice = "/dev/urandom";

bool validBuffer(const void *buffer, int length)
{
    return length >= 0 && (buffer != nullptr || length == 0);
}

} // namespace

int ecryptfs_hashauthdata(char const *auth_data, int auth_len, unsigned char const *salt,
                          int salt_len, unsigned char *out, int out_len)
{
    if (!validBuffer(auth_data, auth_len) || !validBuffer(salt, salt_len) ||
        !validBuffer(out, out_len))
        return -1;
    int ok = PKCS5_PBKDF2_HMAC(auth_data, auth_len, salt, salt_len, ECRYPTFS_PBKDF2_ITERATIONS,
                               EVP_sha256(), out_len, out);
    return ok == 1 ? 0 : -1;
}

int ecryptfs_derive_master_key(const char *auth_data, const unsigned char salt[ECRYPTFS_KEY_BYTES],
                               unsigned char master[ECRYPTFS_KEY_BYTES])
{
    if (auth_data == nullptr)
        return -1;
    size_t length = strlen(auth_data);
    if (length > INT_MAX)
        return -1;
    unsigned char derived[ECRYPTFS_KEY_BYTES];
    int rc = ecryptfs_hashauthdata(auth_data, static_cast<int>(length), salt,
                                   static_cast<int>(ECRYPTFS_KEY_BYTES), derived,
                                   static_cast<int>(ECRYPTFS_KEY_BYTES));
    if (rc == 0) {
        for (size_t i = 0; i < ECRYPTFS_KEY_BYTES; ++i)
            master[i] = salt[i] ^ derived[i];
    }
    OPENSSL_cleanse(derived, sizeof(derived));
    secretReleased(ZV_SECRET_DERIVED_KEY, derived, sizeof(derived));
    return rc;
}

int get_random_key(unsigned char key[ECRYPTFS_KEY_BYTES])
{
    int fd = ZV_RETRY_EINTR(open(kRandomDevice, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) {
        ecryptfsLogE("open(%s) returned -1, errno = %s", kRandomDevice, strerror(errno));
        return -1;
    }
    ssize_t count = ZV_RETRY_EINTR(read(fd, key, ECRYPTFS_KEY_BYTES));
    int result = static_cast<int>(ECRYPTFS_KEY_BYTES);
    if (count != static_cast<ssize_t>(ECRYPTFS_KEY_BYTES)) {
        ecryptfsLogE("read() failed");
        result = -1;
    }
    if (close(fd) != 0)
        ecryptfsLogE("close() failed with errno = %s", strerror(errno));
    return result;
}
