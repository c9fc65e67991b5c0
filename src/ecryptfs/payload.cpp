/* Payload records: the scrambled form of one key in the payload file. */
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "common/syscalls.h"
#include "common/test_seams.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"

const uint32_t PAYLOAD_LENGTH_OFFSETS[ECRYPTFS_KEY_SLOTS] = ZV_PAYLOAD_LENGTH_OFFSETS_INIT;
const uint8_t PAYLOAD_MASK[ECRYPTFS_PAYLOAD_MAX] = ZV_PAYLOAD_MASK_INIT;

static_assert(sizeof(PAYLOAD_LENGTH_OFFSETS) == ECRYPTFS_KEY_SLOTS * sizeof(uint32_t),
              "one length offset per slot");
static_assert(sizeof(PAYLOAD_MASK) == ECRYPTFS_PAYLOAD_MAX, "one mask byte per payload byte");

namespace {

bool validSlot(int slot)
{
    return slot >= 0 && slot < ECRYPTFS_KEY_SLOTS;
}

/* The reader takes 512 bytes for slot 0 but at most 511 for a key export
 * (it NUL-terminates the text in the 512-byte buffer). */
size_t largestPayload(int slot)
{
    return slot == ECRYPTFS_MASTER_KEY_SLOT ? ECRYPTFS_PAYLOAD_MAX : ECRYPTFS_PAYLOAD_MAX - 1;
}

void encodeLength(uint32_t value, unsigned char out[ECRYPTFS_RECORD_LENGTH_BYTES])
{
    for (size_t i = 0; i < ECRYPTFS_RECORD_LENGTH_BYTES; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t decodeLength(const unsigned char in[ECRYPTFS_RECORD_LENGTH_BYTES])
{
    uint32_t value = 0;
    for (size_t i = 0; i < ECRYPTFS_RECORD_LENGTH_BYTES; ++i)
        value |= static_cast<uint32_t>(in[i]) << (8 * i);
    return value;
}

/* Header and payload go out in one system call; a short write (a full
 * disk, a signal) finishes the rest. */
bool writeHeaderAndPayload(int fd, const unsigned char *header, const unsigned char *payload,
                           size_t length)
{
    struct iovec parts[2] = {
        {const_cast<unsigned char *>(header), ECRYPTFS_RECORD_LENGTH_BYTES},
        {const_cast<unsigned char *>(payload), length},
    };
    ssize_t count = ZV_RETRY_EINTR(writev(fd, parts, 2));
    if (count < 0)
        return false;
    size_t written = static_cast<size_t>(count);
    if (written < ECRYPTFS_RECORD_LENGTH_BYTES)
        return ecryptfs_write_all(fd, header + written, ECRYPTFS_RECORD_LENGTH_BYTES - written) &&
               ecryptfs_write_all(fd, payload, length);
    written -= ECRYPTFS_RECORD_LENGTH_BYTES;
    return ecryptfs_write_all(fd, payload + written, length - written);
}

int writeRecord(int fd, int slot, unsigned char *payload, size_t length)
{
    unsigned char stored[ECRYPTFS_RECORD_LENGTH_BYTES];
    encodeLength(static_cast<uint32_t>(length) + PAYLOAD_LENGTH_OFFSETS[slot], stored);
    for (size_t j = 0; j < length; ++j)
        payload[j] = static_cast<unsigned char>(payload[j] - PAYLOAD_MASK[j]);
    if (!writeHeaderAndPayload(fd, stored, payload, length)) {
        ecryptfsLogE("write() failed");
        return -1;
    }
    return 0;
}

int writeKeyPayload(int fd, key_serial_t key, int slot, unsigned char payload[ECRYPTFS_PAYLOAD_MAX])
{
    long length = ecryptfs_key_read(key, nullptr, 0);
    if (length < 0)
        return static_cast<int>(length);
    if (static_cast<unsigned long>(length) > largestPayload(slot)) {
        ecryptfsLogE("payload is too large");
        return -1;
    }
    long count = ecryptfs_key_read(key, payload, ECRYPTFS_PAYLOAD_MAX);
    if (count != length) {
        ecryptfsLogE("read failed with len = %d", static_cast<int>(count));
        return -1;
    }
    return writeRecord(fd, slot, payload, static_cast<size_t>(length));
}

} // namespace

int write_key_payload(int fd, key_serial_t key, int slot)
{
    if (!validSlot(slot))
        return -1;
    unsigned char payload[ECRYPTFS_PAYLOAD_MAX];
    int rc = writeKeyPayload(fd, key, slot, payload);
    OPENSSL_cleanse(payload, sizeof(payload));
    secretReleased(ZV_SECRET_KEY_PAYLOAD, payload, sizeof(payload));
    return rc;
}

bool ecryptfs_read_record(int fd, int slot, unsigned char buffer[ECRYPTFS_PAYLOAD_MAX],
                          size_t *length)
{
    *length = 0;
    if (!validSlot(slot))
        return false;
    unsigned char stored[ECRYPTFS_RECORD_LENGTH_BYTES];
    if (ZV_RETRY_EINTR(read(fd, stored, sizeof(stored))) != static_cast<ssize_t>(sizeof(stored))) {
        ecryptfsLogE("read() failed");
        return false;
    }
    uint32_t n = decodeLength(stored) - PAYLOAD_LENGTH_OFFSETS[slot];
    /* Checked before anything is read: the length field is outside input. */
    if (n > ECRYPTFS_PAYLOAD_MAX) {
        ecryptfsLogE("payload is too large");
        return false;
    }
    if (ZV_RETRY_EINTR(read(fd, buffer, n)) != static_cast<ssize_t>(n)) {
        ecryptfsLogE("read() failed");
        return false;
    }
    for (uint32_t j = 0; j < n; ++j)
        buffer[j] = static_cast<unsigned char>(buffer[j] + PAYLOAD_MASK[j]);
    *length = n;
    return true;
}
