/*
 * The two key signatures of a user's card: derived from constants of the
 * build, the label, the user id and the user's salt, so that every request
 * of the user names the same keys while no one without the salt can tell
 * them in advance.
 */
#include "ecryptfs_removable/removable_internal.h"

#include "common/test_seams.h"

#include <settings.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

/* The decimal text of a user id of 0 .. 9999999 (printf's "%d"), without
 * the cost of a formatted print; its length, or 0 outside that range. */
size_t userIdText(int userId, char text[REMOVABLE_USER_TEXT_SIZE])
{
    if (userId < 0 || userId > REMOVABLE_USER_ID_MAX)
        return 0;
    char reversed[REMOVABLE_USER_TEXT_SIZE];
    size_t length = 0;
    do {
        reversed[length++] = static_cast<char>('0' + userId % 10);
        userId /= 10;
    } while (userId > 0);
    for (size_t i = 0; i < length; ++i)
        text[i] = reversed[length - 1 - i];
    return length;
}

} // namespace

int deriveKeySignature(const char *label, const unsigned char *constant, int userId,
                       const unsigned char *salt, int saltLength,
                       char out[REMOVABLE_SIGNATURE_SIZE])
{
    out[0] = '\0';
    size_t labelLength = strlen(label);
    char userText[REMOVABLE_USER_TEXT_SIZE];
    size_t userLength = userIdText(userId, userText);
    if (labelLength > kLabelMax || saltLength != static_cast<int>(REMOVABLE_SALT_BYTES) ||
        userLength == 0)
        return -1;
    /* One contiguous input, hashed in one call. */
    unsigned char input[kInputMax];
    size_t used = 0;
    append(input, &used, constant, ZV_SIGNATURE_CONSTANT_LENGTH);
    append(input, &used, label, labelLength);
    append(input, &used, userText, userLength);
    append(input, &used, salt, REMOVABLE_SALT_BYTES);
    append(input, &used, constant, ZV_SIGNATURE_CONSTANT_LENGTH);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    bool hashed = EVP_Digest(input, used, digest, &digestLength, EVP_sha256(), nullptr) == 1 &&
                  digestLength >= kSignatureBytes;
    OPENSSL_cleanse(input, sizeof(input));
    secretReleased(ZV_SECRET_SIGNATURE_INPUT, input, sizeof(input));
    if (hashed) {
        static const char kHex[] = "0123456789abcdef";
        for (size_t i = 0; i < kSignatureBytes; ++i) {
            out[2 * i] = kHex[digest[i] >> 4];
            out[2 * i + 1] = kHex[digest[i] & 0x0f];
        }
        out[2 * kSignatureBytes] = '\0';
    }
    /* One wipe on every path: a failed digest may have left bytes too. */
    OPENSSL_cleanse(digest, sizeof(digest));
    secretReleased(ZV_SECRET_SIGNATURE_DIGEST, digest, sizeof(digest));
    return hashed ? 0 : -1;
}
