/* A storage's key set: created on its first mount, loaded on every later one. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "common/test_seams.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"

namespace {

struct KeyMaterial {
    unsigned char random[ECRYPTFS_KEY_BYTES];
    unsigned char master[ECRYPTFS_KEY_BYTES];
    unsigned char payload[ECRYPTFS_PAYLOAD_MAX];
};

void wipe(KeyMaterial *material)
{
    OPENSSL_cleanse(material, sizeof(*material));
    secretReleased(ZV_SECRET_KEY_MATERIAL, material, sizeof(*material));
}

void restrictKey(key_serial_t key)
{
    /* Best effort: the key works either way. */
    ecryptfs_key_setperm(key, ECRYPTFS_KEY_PERMISSIONS);
}

/* Slot 0 is read back while the master key still holds R, so the file keeps
 * R; it holds K before slot 1 is created, so the encrypted keys are wrapped
 * under K. */
int createSlot(int fd, int slot, key_serial_t keyring, const char *description,
               const char *auth_data, const char *command, KeyMaterial *material)
{
    key_serial_t key;
    if (slot == ECRYPTFS_MASTER_KEY_SLOT)
        key = ecryptfs_add_key(ECRYPTFS_KEY_TYPE_USER, description, material->random,
                               ECRYPTFS_KEY_BYTES, keyring);
    else
        key = ecryptfs_add_key(ECRYPTFS_KEY_TYPE_ENCRYPTED, description, command, strlen(command),
                               keyring);
    if (key < 0) {
        ecryptfsLogE("syscall for __NR_add_key failed with rc = %d", key);
        return key;
    }
    int rc = write_key_payload(fd, key, slot);
    if (rc < 0) {
        ecryptfsLogE("error writing key payload to file, rc = %d", rc);
        return rc;
    }
    if (slot == ECRYPTFS_MASTER_KEY_SLOT) {
        if (ecryptfs_derive_master_key(auth_data, material->random, material->master) != 0) {
            ecryptfsLogE("hashauthdata() failed");
            return -1;
        }
        key = ecryptfs_add_key(ECRYPTFS_KEY_TYPE_USER, description, material->master,
                               ECRYPTFS_KEY_BYTES, keyring);
        if (key < 0) {
            ecryptfsLogE("syscall for __NR_add_key failed with rc = %d", key);
            return key;
        }
    }
    restrictKey(key);
    return 0;
}

int createKeys(const char *user, key_serial_t keyring,
               const char *const descriptions[ECRYPTFS_KEY_SLOTS], const char *auth_data,
               int dir, const char *payload_name, bool removable, KeyMaterial *material)
{
    if (get_random_key(material->random) != static_cast<int>(ECRYPTFS_KEY_BYTES))
        return -1;
    OwnedText command(removable ? ecryptfs_format(ECRYPTFS_CREATE_COMMAND_REMOVABLE_FMT, user)
                                : ecryptfs_format(ECRYPTFS_CREATE_COMMAND_FMT, user),
                      free);
    if (!command)
        return -1;
    PayloadDraft draft;
    if (ecryptfs_draft_begin(&draft, dir, payload_name) != 0) {
        ecryptfsLogE("open() returned -1, errno = %s", strerror(errno));
        return -1;
    }
    for (int slot = 0; slot < ECRYPTFS_KEY_SLOTS; ++slot) {
        if (descriptions[slot] == nullptr)
            continue;
        int rc = createSlot(draft.fd, slot, keyring, descriptions[slot], auth_data,
                            command.get(), material);
        if (rc != 0) {
            ecryptfs_draft_abandon(&draft);
            return rc;
        }
    }
    return ecryptfs_draft_publish(&draft, payload_name, false) == DRAFT_PUBLISHED ? 0 : -1;
}

key_serial_t loadMasterKey(bool recordRead, size_t length, key_serial_t keyring,
                           const char *description, const char *auth_data, KeyMaterial *material,
                           int *rc)
{
    if (!recordRead || length != ECRYPTFS_KEY_BYTES) {
        ecryptfsLogE("bad key length");
        *rc = -1;
        return -1;
    }
    if (ecryptfs_derive_master_key(auth_data, material->payload, material->master) != 0) {
        ecryptfsLogE("hashauthdata() failed");
        *rc = -1;
        return -1;
    }
    return ecryptfs_add_key(ECRYPTFS_KEY_TYPE_USER, description, material->master,
                            ECRYPTFS_KEY_BYTES, keyring);
}

key_serial_t loadEncryptedKey(bool recordRead, size_t length, key_serial_t keyring,
                              const char *description, KeyMaterial *material, int *rc)
{
    if (!recordRead) {
        *rc = -1;
        return -1;
    }
    if (length >= ECRYPTFS_PAYLOAD_MAX) {
        ecryptfsLogE("payload is too large");
        *rc = -1;
        return -1;
    }
    material->payload[length] = '\0';
    char *command = nullptr;
    int formatted = asprintf(&command, ECRYPTFS_LOAD_COMMAND_FMT,
                             reinterpret_cast<const char *>(material->payload));
    if (formatted < 0) {
        ecryptfsLogE("asprintf() failed");
        *rc = formatted;
        return -1;
    }
    size_t commandLength = strlen(command);
    key_serial_t key = ecryptfs_add_key(ECRYPTFS_KEY_TYPE_ENCRYPTED, description, command,
                                        commandLength, keyring);
    OPENSSL_cleanse(command, commandLength);
    secretReleased(ZV_SECRET_LOAD_COMMAND, command, commandLength);
    free(command);
    return key;
}

int loadKeys(int fd, key_serial_t keyring, const char *const descriptions[ECRYPTFS_KEY_SLOTS],
             const char *auth_data, KeyMaterial *material)
{
    for (int slot = 0; slot < ECRYPTFS_KEY_SLOTS; ++slot) {
        if (descriptions[slot] == nullptr)
            continue;
        size_t length = 0;
        bool recordRead = ecryptfs_read_record(fd, slot, material->payload, &length);
        if (recordRead && length == 0) {
            ecryptfsLogE("error reading key payload from file, rc = %d", 0);
            return 0;
        }
        int rc = 0;
        key_serial_t key =
            slot == ECRYPTFS_MASTER_KEY_SLOT
                ? loadMasterKey(recordRead, length, keyring, descriptions[slot], auth_data,
                                material, &rc)
                : loadEncryptedKey(recordRead, length, keyring, descriptions[slot], material,
                                   &rc);
        if (rc != 0)
            return rc;
        if (key < 0) {
            ecryptfsLogE("failed to add key with i=%d", slot);
            return ECRYPTFS_ERR_ADD_KEY;
        }
        restrictKey(key);
    }
    return 0;
}

} // namespace

int ecryptfs_createkeys(const char *user, key_serial_t keyring,
                        const char *const descriptions[ECRYPTFS_KEY_SLOTS],
                        const char *auth_data, int dir, const char *payload_name,
                        bool removable)
{
    KeyMaterial material;
    int rc = createKeys(user, keyring, descriptions, auth_data, dir, payload_name, removable,
                        &material);
    wipe(&material);
    return rc;
}

int ecryptfs_loadkeys_fd(int fd, key_serial_t keyring,
                         const char *const descriptions[ECRYPTFS_KEY_SLOTS],
                         const char *auth_data)
{
    KeyMaterial material;
    int rc = loadKeys(fd, keyring, descriptions, auth_data, &material);
    wipe(&material);
    return rc;
}

int ecryptfs_loadkeys_at(int dir, const char *payload_name, key_serial_t keyring,
                         const char *const descriptions[ECRYPTFS_KEY_SLOTS],
                         const char *auth_data)
{
    int fd = ecryptfs_open_regular_at(dir, payload_name, O_RDONLY);
    if (fd < 0) {
        ecryptfsLogE("open() returned -1, errno = %s", strerror(errno));
        return -1;
    }
    int rc = ecryptfs_loadkeys_fd(fd, keyring, descriptions, auth_data);
    if (close(fd) != 0)
        ecryptfsLogE("close() failed with errno = %s", strerror(errno));
    return rc;
}

int ecryptfs_loadkeys(const char *payload_file, key_serial_t keyring,
                      const char *const descriptions[ECRYPTFS_KEY_SLOTS], const char *auth_data)
{
    return ecryptfs_loadkeys_at(AT_FDCWD, payload_file, keyring, descriptions, auth_data);
}
