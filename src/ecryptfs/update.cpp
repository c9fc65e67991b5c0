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

#include "common/test_seams.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"
#include "libnamespaces.h"

namespace {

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

/* The target is written whole from the keyring into a draft and then
 * published: replacing an existing file, or under a name that must not
 * exist yet. No copy of another identity's file is ever needed. */
int rewrap(const char *user, int dir, const char *target, bool replace, const StorageKeys &keys,
           const char *auth_data, RewrapMaterial *material)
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
    if (ecryptfs_draft_begin(&draft, dir, target) != 0) {
        ecryptfsLogE("open() returned -1, errno = %s", strerror(errno));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    rc = writeRewrapped(draft.fd, keys, masterKey.get(), command.get(), *material);
    if (rc != 0) {
        ecryptfs_draft_abandon(&draft);
        return rc;
    }
    switch (ecryptfs_draft_publish(&draft, target, replace)) {
    case DRAFT_PUBLISHED:
        return 0;
    case DRAFT_NOT_WRITTEN:
        return ECRYPTFS_ERR_WRITE_RECORD;
    case DRAFT_NOT_NAMED:
        break;
    }
    return ECRYPTFS_ERR_PAYLOAD_FILE;
}

int updateLocked(const char *user, const char *authid, int dir, const char *target,
                 const char *const signatures[ECRYPTFS_KEY_SLOTS], const char *auth_data)
{
    struct stat st;
    /* Anything but a regular file there is refused as a target that cannot
     * be opened. */
    bool targetExists = ecryptfs_payload_present(dir, target, &st);
    if (targetExists && !S_ISREG(st.st_mode)) {
        ecryptfsLogE("open() returned -1, errno = %s", strerror(S_ISLNK(st.st_mode) ? ELOOP : EINVAL));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    if (!targetExists) {
        ecryptfsLogW("call to stat() failed with errno = %s", strerror(errno));
        if (strcmp(authid, ECRYPTFS_PRIMARY_AUTHID) == 0)
            return ECRYPTFS_ERR_PAYLOAD_FILE;
        if (!ecryptfs_payload_present(dir, ECRYPTFS_PAYLOAD_NAME, &st)) {
            ecryptfsLogE("call to stat() failed with errno = %s for primary payload file.",
                         strerror(errno));
            return ECRYPTFS_ERR_PAYLOAD_FILE;
        }
    }
    StorageKeys keys;
    int rc = findKeys(user, signatures, &keys);
    if (rc != 0)
        return rc;
    RewrapMaterial material;
    rc = rewrap(user, dir, target, targetExists, keys, auth_data, &material);
    OPENSSL_cleanse(&material, sizeof(material));
    secretReleased(ZV_SECRET_REWRAP_MATERIAL, &material, sizeof(material));
    return rc;
}

/* Two slots re-wrapped from one key would leave the file without the other
 * key for good. */
bool signaturesDistinct(const char *const signatures[ECRYPTFS_KEY_SLOTS])
{
    for (int a = ECRYPTFS_FIRST_ENCRYPTED_SLOT; a < ECRYPTFS_KEY_SLOTS; ++a) {
        for (int b = a + 1; b < ECRYPTFS_KEY_SLOTS; ++b) {
            if (signatures[a] != nullptr && signatures[b] != nullptr &&
                strcmp(signatures[a], signatures[b]) == 0) {
                ecryptfsLogE("signatures of slots %d and %d name the same key", a, b);
                return false;
            }
        }
    }
    return true;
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
    const char *signatures[ECRYPTFS_KEY_SLOTS] = {nullptr, sig, fnek_sig, media_sig,
                                                  media_fnek_sig};
    if (!signaturesDistinct(signatures))
        return ECRYPTFS_ERR_NOT_IN_KEYRING;
    OwnedText target(ecryptfs_payload_name(authid), free);
    if (!target)
        return ECRYPTFS_ERR_FORMAT;
    StorageDirs dirs;
    StorageOpenResult opened = ecryptfs_storage_open(user, false, &dirs);
    if (opened != STORAGE_OPENED) {
        /* No directory chain to the payload files (missing, refused or not
         * openable): neither the target nor the primary file can be
         * examined. */
        int error = opened == STORAGE_MISSING ? ENOENT : errno;
        ecryptfsLogW("call to stat() failed with errno = %s", strerror(error));
        if (strcmp(authid, ECRYPTFS_PRIMARY_AUTHID) != 0)
            ecryptfsLogE("call to stat() failed with errno = %s for primary payload file.",
                         strerror(error));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    int rc = updateLocked(user, authid, dirs.payload, target.get(), signatures, auth_data);
    ecryptfs_storage_close(&dirs);
    return rc;
}
