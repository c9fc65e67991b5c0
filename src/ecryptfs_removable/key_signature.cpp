/*
 * The two key signatures of a user's card: derived from constants of the
 * build, the label, the user id and the user's salt, so that every request
 * of the user names the same keys while no one without the salt can tell
 * them in advance.
 */
#include "ecryptfs_removable/removable_internal.h"

#include <settings.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdio.h>
#include <string.h>

namespace {

/* Bytes of the digest that make the signature. */
constexpr size_t kSignatureBytes = 8;
constexpr size_t kLabelMax = 8;
constexpr size_t kInputMax = 2 * ZV_SIGNATURE_CONSTANT_LENGTH + kLabelMax +
                             REMOVABLE_USER_TEXT_SIZE + REMOVABLE_SALT_BYTES;

void append(unsigned char *input, size_t *used, const void *bytes, size_t length)
{
    memcpy(input + *used, bytes, length);
    *used += length;
}

} // namespace

int deriveKeySignature(const char *label, const unsigned char *constant, int userId,
                       const unsigned char *salt, int saltLength,
                       char out[REMOVABLE_SIGNATURE_SIZE])
{
    out[0] = '\0';
    size_t labelLength = strlen(label);
    char userText[REMOVABLE_USER_TEXT_SIZE];
    int userLength = snprintf(userText, sizeof(userText), "%d", userId);
    if (labelLength > kLabelMax || saltLength != static_cast<int>(REMOVABLE_SALT_BYTES) ||
        userLength < 0 || static_cast<size_t>(userLength) >= sizeof(userText))
        return -1;
    /* One contiguous input, hashed in one call. */
    unsigned char input[kInputMax];
    size_t used = 0;
    append(input, &used, constant, ZV_SIGNATURE_CONSTANT_LENGTH);
    append(input, &used, label, labelLength);
    append(input, &used, userText, static_cast<size_t>(userLength));
    append(input, &used, salt, REMOVABLE_SALT_BYTES);
    append(input, &used, constant, ZV_SIGNATURE_CONSTANT_LENGTH);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    int ok = EVP_Digest(input, used, digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_cleanse(input, sizeof(input));
    if (ok != 1 || digestLength < kSignatureBytes) {
        OPENSSL_cleanse(digest, sizeof(digest));
        return -1;
    }
    for (size_t i = 0; i < kSignatureBytes; ++i)
        snprintf(out + 2 * i, REMOVABLE_SIGNATURE_SIZE - 2 * i, "%02x", digest[i]);
    OPENSSL_cleanse(digest, sizeof(digest));
    return 0;
}
