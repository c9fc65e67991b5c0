/*
 * Re-wrapping the primary storage's keys under new authentication data,
 * from the keys a mount has put into the keyring.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"
#include "libnamespaces.h"

namespace {

constexpr size_t kCopyBufferSize = 4096;
constexpr int kCopyTargetFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

typedef struct StorageKeys {
    key_serial_t keyring;
    key_serial_t master;
    key_serial_t encrypted[ECRYPTFS_KEY_SLOTS]; /* slots 1 to 4 */
} StorageKeys;

typedef struct RewrapMaterial {
    unsigned char random[ECRYPTFS_KEY_BYTES];
    unsigned char master[ECRYPTFS_KEY_BYTES];
} RewrapMaterial;

/* Every key is looked up before anything changes: a keyring that a failed
 * mount replaced, or a wrong signature, must end here and not in a payload
 * file that no credential opens. */
int findKeys(const char *user, const char *const signatures[ECRYPTFS_KEY_SLOTS],
             StorageKeys *keys)
{
    OwnedText name(get_keyring_name(user, false), free);
    keys->keyring = name ? findkey(ECRYPTFS_KEY_TYPE_KEYRING, name.get(), ECRYPTFS_USER_KEYRING)
                         : -1;
    if (keys->keyring < 1) {
        ecryptfsLogE("findkey() returned keyringid = %d", keys->keyring);
        return ECRYPTFS_ERR_NOT_IN_KEYRING;
    }
    OwnedText masterKey(ecryptfs_format(ECRYPTFS_MASTER_KEY_FMT, user), free);
    if (!masterKey)
        return ECRYPTFS_ERR_FORMAT;
    keys->master = findkey(ECRYPTFS_KEY_TYPE_USER, masterKey.get(), keys->keyring);
    if (keys->master < 1) {
        ecryptfsLogE("findkey() returned keyid = %d", keys->master);
        return ECRYPTFS_ERR_NOT_IN_KEYRING;
    }
    for (int slot = ECRYPTFS_FIRST_ENCRYPTED_SLOT; slot < ECRYPTFS_KEY_SLOTS; ++slot) {
        keys->encrypted[slot] =
            findkey(ECRYPTFS_KEY_TYPE_ENCRYPTED, signatures[slot], keys->keyring);
        if (keys->encrypted[slot] < 1) {
            ecryptfsLogE("findkey() returned keyid = %d", keys->encrypted[slot]);
            return ECRYPTFS_ERR_NOT_IN_KEYRING;
        }
    }
    return 0;
}

bool copyContents(int in, int out, unsigned char (&buffer)[kCopyBufferSize])
{
    for (;;) {
        ssize_t count = read(in, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return fsync(out) == 0;
        if (!ecryptfs_write_all(out, buffer, static_cast<size_t>(count)))
            return false;
    }
}

/* The copy holds the wrapping salt and the key exports: 0400 like every
 * payload file, and removed again when it fails. */
int copyPayloadFile(const char *from, const char *to)
{
    int in = ecryptfs_open_regular(from, O_RDONLY);
    int out = -1;
    if (in >= 0) {
        do {
            out = open(to, kCopyTargetFlags, ECRYPTFS_PAYLOAD_FILE_MODE);
        } while (out < 0 && errno == EINTR);
    }
    if (out < 0) {
        if (in >= 0)
            close(in);
        ecryptfsLogE("failed to copy file from %s to %s.", from, to);
        return ECRYPTFS_ERR_COPY;
    }
    int ignored = fchown(out, ECRYPTFS_SYSTEM_UID, ECRYPTFS_SYSTEM_GID);
    (void)ignored;
    unsigned char buffer[kCopyBufferSize];
    bool ok = fchmod(out, ECRYPTFS_PAYLOAD_FILE_MODE) == 0 && copyContents(in, out, buffer);
    OPENSSL_cleanse(buffer, sizeof(buffer));
    if (close(out) != 0)
        ok = false;
    close(in);
    if (!ok) {
        unlink(to);
        ecryptfsLogE("failed to copy file from %s to %s.", from, to);
        return ECRYPTFS_ERR_COPY;
    }
    return 0;
}

int setMasterKey(const StorageKeys &keys, const char *description, const unsigned char *value)
{
    key_serial_t key = ecryptfs_add_key(ECRYPTFS_KEY_TYPE_USER, description, value,
                                        ECRYPTFS_KEY_BYTES, keys.keyring);
    if (key < 0) {
        ecryptfsLogE("syscall for __NR_add_key failed with rc = %d", key);
        return ECRYPTFS_ERR_KEY_CALL;
    }
    return 0;
}

int writeRecord(int fd, key_serial_t key, int slot)
{
    int rc = write_key_payload(fd, key, slot);
    if (rc < 0) {
        ecryptfsLogE("error writing key payload to file, rc = %d", rc);
        return ECRYPTFS_ERR_WRITE_RECORD;
    }
    return 0;
}

/* R' goes into the master key only so that its record can be read back;
 * K' replaces it before any encrypted key is re-wrapped. */
int writeRewrapped(int fd, const StorageKeys &keys, const char *masterKey, const char *command,
                   const RewrapMaterial &material)
{
    int rc = writeRecord(fd, keys.master, ECRYPTFS_MASTER_KEY_SLOT);
    if (rc == 0)
        rc = setMasterKey(keys, masterKey, material.master);
    for (int slot = ECRYPTFS_FIRST_ENCRYPTED_SLOT; rc == 0 && slot < ECRYPTFS_KEY_SLOTS; ++slot) {
        long answer = ecryptfs_key_update(keys.encrypted[slot], command, strlen(command));
        if (answer < 0) {
            ecryptfsLogE("syscall for key update failed with rc = %d", static_cast<int>(answer));
            return ECRYPTFS_ERR_KEY_CALL;
        }
        rc = writeRecord(fd, keys.encrypted[slot], slot);
    }
    return rc;
}

int rewrap(const char *user, const char *target, const StorageKeys &keys, const char *auth_data,
           RewrapMaterial *material)
{
    OwnedText masterKey(ecryptfs_format(ECRYPTFS_MASTER_KEY_FMT, user), free);
    OwnedText command(ecryptfs_format(ECRYPTFS_UPDATE_COMMAND_FMT, user), free);
    if (!masterKey || !command)
        return ECRYPTFS_ERR_FORMAT;
    if (get_random_key(material->random) != static_cast<int>(ECRYPTFS_KEY_BYTES))
        return ECRYPTFS_ERR_RANDOM;
    if (ecryptfs_derive_master_key(auth_data, material->random, material->master) != 0) {
        ecryptfsLogE("hashauthdata() failed");
        return ECRYPTFS_ERR_DERIVE;
    }
    int rc = setMasterKey(keys, masterKey.get(), material->random);
    if (rc != 0)
        return rc;
    PayloadDraft draft;
    if (ecryptfs_draft_begin(&draft, target) != 0) {
        ecryptfsLogE("open() returned -1, errno = %s", strerror(errno));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    rc = writeRewrapped(draft.fd, keys, masterKey.get(), command.get(), *material);
    if (rc != 0) {
        ecryptfs_draft_abandon(&draft);
        return rc;
    }
    if (ecryptfs_draft_publish(&draft, target, true) != 0)
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    return 0;
}

int updateLocked(const char *user, const char *authid, const char *primary, const char *target,
                 const char *const signatures[ECRYPTFS_KEY_SLOTS], const char *auth_data)
{
    struct stat st;
    bool targetExists = lstat(target, &st) == 0;
    if (!targetExists) {
        ecryptfsLogW("call to stat() failed with errno = %s", strerror(errno));
        if (strcmp(authid, ECRYPTFS_PRIMARY_AUTHID) == 0)
            return ECRYPTFS_ERR_PAYLOAD_FILE;
        if (lstat(primary, &st) != 0) {
            ecryptfsLogE("call to stat() failed with errno = %s for primary payload file.",
                         strerror(errno));
            return ECRYPTFS_ERR_PAYLOAD_FILE;
        }
    }
    StorageKeys keys;
    int rc = findKeys(user, signatures, &keys);
    if (rc != 0)
        return rc;
    if (!targetExists) {
        rc = copyPayloadFile(primary, target);
        if (rc != 0)
            return rc;
    }
    RewrapMaterial material;
    rc = rewrap(user, target, keys, auth_data, &material);
    OPENSSL_cleanse(&material, sizeof(material));
    /* A failed update leaves the identity as it was: without a file. */
    if (rc != 0 && !targetExists)
        unlink(target);
    return rc;
}

} // namespace

int ecryptfs_update(const char *user, const char *authid, const char *sig, const char *fnek_sig,
                    const char *media_sig, const char *media_fnek_sig, const char *auth_data)
{
    if (auth_data == nullptr) {
        ecryptfsLogE("auth_data is NULL");
        return ECRYPTFS_ERR_NO_AUTH;
    }
    if (!ecryptfs_user_id_valid(user) || !ecryptfs_authid_valid(authid))
        return ECRYPTFS_ERR_FORMAT;
    ecryptfsLogI("ecryptfs_update called authid is: %s", authid);
    OwnedText primary(ecryptfs_format(ECRYPTFS_PAYLOAD_FILE_FMT, user), free);
    OwnedText target(ecryptfs_payload_file(user, authid), free);
    if (!primary || !target)
        return ECRYPTFS_ERR_FORMAT;
    /* No user directory: no payload file to re-wrap either. */
    int lock = ecryptfs_storage_lock(user, false);
    if (lock < 0) {
        ecryptfsLogW("call to stat() failed with errno = %s", strerror(errno));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    const char *signatures[ECRYPTFS_KEY_SLOTS] = {nullptr, sig, fnek_sig, media_sig,
                                                  media_fnek_sig};
    int rc = updateLocked(user, authid, primary.get(), target.get(), signatures, auth_data);
    ecryptfs_storage_unlock(lock);
    return rc;
}
