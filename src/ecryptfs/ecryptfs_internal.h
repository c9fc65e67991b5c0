/*
 * Internal interface of the encrypted user storage: key slots, the payload
 * file, the per-user keyring, and the workers shared by the primary and the
 * removable storage.
 *
 * Payload file (one per storage and authentication identity), security
 * critical: no header, no trailer, one record per slot that has a
 * description, in slot order (five for primary storage, three for
 * removable storage):
 *     offset 0, 4 bytes: (n + PAYLOAD_LENGTH_OFFSETS[slot]) mod 2^32,
 *                        unsigned little-endian, n = payload length
 *     offset 4, n bytes: (payload[j] - PAYLOAD_MASK[j]) mod 256
 * n is at most 512; slot 0 holds the 64 random bytes R from which the master
 * key is derived, slots 1 to 4 the kernel's export of an encrypted key (at
 * most 511 bytes, text without NUL). Bytes after the last record are ignored.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>

#include "settings.h"

typedef int32_t key_serial_t;

/* ---- key slots and payload records ---- */
constexpr int ECRYPTFS_KEY_SLOTS = ZV_PAYLOAD_SLOTS;
constexpr int ECRYPTFS_MASTER_KEY_SLOT = 0;
constexpr int ECRYPTFS_FIRST_ENCRYPTED_SLOT = 1;
constexpr size_t ECRYPTFS_KEY_BYTES = 64;        /* R, D and the master key */
constexpr size_t ECRYPTFS_PAYLOAD_MAX = ZV_PAYLOAD_MAX;
constexpr size_t ECRYPTFS_RECORD_LENGTH_BYTES = 4;
constexpr int ECRYPTFS_PBKDF2_ITERATIONS = 2000;

extern const uint32_t PAYLOAD_LENGTH_OFFSETS[ECRYPTFS_KEY_SLOTS];
extern const uint8_t PAYLOAD_MASK[ECRYPTFS_PAYLOAD_MAX];

/* ---- kernel keyring ---- */
constexpr key_serial_t ECRYPTFS_USER_KEYRING = -4; /* KEY_SPEC_USER_KEYRING */
/* Read, write, search and link for possessor and owner; nothing else. */
constexpr uint32_t ECRYPTFS_KEY_PERMISSIONS = 0x1e1e0000u;

#define ECRYPTFS_KEY_TYPE_KEYRING "keyring"
#define ECRYPTFS_KEY_TYPE_USER "user"
#define ECRYPTFS_KEY_TYPE_ENCRYPTED "encrypted"

#define ECRYPTFS_KEYRING_FMT "u%s"
#define ECRYPTFS_KEYRING_REMOVABLE_FMT "u%s_removable"
#define ECRYPTFS_MASTER_KEY_FMT "u%s_mk"
#define ECRYPTFS_MASTER_KEY_REMOVABLE_FMT "u%s_mk_removable"
#define ECRYPTFS_CREATE_COMMAND_FMT "new ecryptfs user:u%s_mk 64"
#define ECRYPTFS_CREATE_COMMAND_REMOVABLE_FMT "new ecryptfs user:u%s_mk_removable 64"
#define ECRYPTFS_LOAD_COMMAND_FMT "load %s"
#define ECRYPTFS_UPDATE_COMMAND_FMT "update user:u%s_mk"

/* ---- paths and mounts ---- */
#define ECRYPTFS_USER_SYSTEM_DIR_FMT "/data/system/users/%s"
#define ECRYPTFS_PAYLOAD_DIR_FMT "/data/system/users/%s/.Zenvola"
#define ECRYPTFS_PAYLOAD_FILE_FMT "/data/system/users/%s/.Zenvola/payloads"
#define ECRYPTFS_AUTHID_PAYLOAD_FILE_FMT "/data/system/users/%s/.Zenvola/%s_payloads"
#define ECRYPTFS_PAYLOAD_NAME "payloads"
#define ECRYPTFS_AUTHID_PAYLOAD_NAME_FMT "%s_payloads"
#define ECRYPTFS_REMOVABLE_PAYLOAD_FILE_FMT "/data/system/users/%s/.Zenvola/payloads_removable"
#define ECRYPTFS_USER_DATA_FMT "/data/user/%s"
#define ECRYPTFS_USER_MEDIA_FMT "/data/media/%s"
#define ECRYPTFS_MOUNT_OPTIONS_FMT \
    "ecryptfs_sig=%s,ecryptfs_fnek_sig=%s,ecryptfs_cipher=aes,ecryptfs_key_bytes=32"
#define ECRYPTFS_PRIMARY_AUTHID "0"
#define ECRYPTFS_FS_TYPE "ecryptfs"
#define ECRYPTFS_REMOVABLE_FS_TYPE "ecryptfs_vfat"

constexpr size_t ECRYPTFS_MOUNT_PATH_MAX = 256; /* unmount path buffers */

constexpr uid_t ECRYPTFS_MEDIA_RW_UID = 1023;
constexpr gid_t ECRYPTFS_MEDIA_RW_GID = 1023;
constexpr mode_t ECRYPTFS_PAYLOAD_DIR_MODE = 0701;
constexpr mode_t ECRYPTFS_PAYLOAD_FILE_MODE = 0400;
constexpr mode_t ECRYPTFS_USER_SYSTEM_DIR_MODE = 0700;
constexpr mode_t ECRYPTFS_DATA_MOUNT_MODE = 0771;
constexpr mode_t ECRYPTFS_MEDIA_MOUNT_MODE = 0770;
constexpr mode_t ECRYPTFS_REMOVABLE_USER_DIR_MODE = 0755;
#define ECRYPTFS_DATA_DIR "/data"
#define ECRYPTFS_PAYLOAD_DIR_NAME ".Zenvola"

/* ---- results ---- */
enum {
    ECRYPTFS_ERR_ADD_KEY = -101,         /* loading: the kernel refused a key */
    ECRYPTFS_ERR_FORMAT = -203,          /* a name cannot be built (or is refused) */
    ECRYPTFS_ERR_NO_AUTH = -204,
    ECRYPTFS_ERR_PREPARE = -206,         /* directory or key creation */
    ECRYPTFS_ERR_PAYLOAD_FILE = -207,
    ECRYPTFS_ERR_KEYRING = -208,
    ECRYPTFS_ERR_NOT_IN_KEYRING = -209,
    ECRYPTFS_ERR_LOAD = -210,
    ECRYPTFS_ERR_DERIVE = -211,
    ECRYPTFS_ERR_MOUNT = -212,
    ECRYPTFS_ERR_UNMOUNT_NAME = -213,
    ECRYPTFS_ERR_KEY_CALL = -214,
    ECRYPTFS_ERR_REMOVABLE_DIR = -215,
    ECRYPTFS_ERR_COPY = -216,
    ECRYPTFS_ERR_RANDOM = -217,
    ECRYPTFS_ERR_WRITE_RECORD = -218,
    ECRYPTFS_ERR_OVERWRITE = -219,
    ECRYPTFS_ERR_REMOVABLE_UNMOUNT = -220,
};

/* Text formatted for oneself, freed on every path. */
using OwnedText = std::unique_ptr<char, void (*)(void *)>;

/* ---- input checks and names (user_paths.cpp) ---- */
/* 1 to 10 decimal digits: the text becomes a path component and a key name. */
bool ecryptfs_user_id_valid(const char *user);
/* Non-empty, no "/", neither "." nor "..". */
bool ecryptfs_authid_valid(const char *authid);
/* asprintf that answers null instead of leaving the pointer undefined. */
char *ecryptfs_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The payload file of an authentication identity ("0": "payloads"). */
char *ecryptfs_payload_file(const char *user, const char *authid);
/* Its name within the payload directory. */
char *ecryptfs_payload_name(const char *authid);

/* ---- kernel keys (keyring.cpp); answers as the system call gives them ---- */
key_serial_t ecryptfs_add_key(const char *type, const char *description, const void *payload,
                              size_t length, key_serial_t keyring);
long ecryptfs_key_setperm(key_serial_t key, uint32_t permissions);
long ecryptfs_key_read(key_serial_t key, void *buffer, size_t length);
long ecryptfs_key_update(key_serial_t key, const void *payload, size_t length);
long ecryptfs_key_unlink(key_serial_t key, key_serial_t keyring);
/* The serial, or a value below 1 for not found (a null name included). */
key_serial_t findkey(const char *type, const char *description, key_serial_t destination);
/* "u%s" or "u%s_removable", newly allocated; null when it cannot be made. */
char *get_keyring_name(const char *user, bool removable);

/* ---- key derivation (key_derivation.cpp) ---- */
/* 64 bytes from /dev/urandom: 64, or -1. */
int get_random_key(unsigned char key[ECRYPTFS_KEY_BYTES]);
/* master = salt XOR PBKDF2-HMAC-SHA256(auth_data, salt, 2000, 64): 0 or -1. */
int ecryptfs_derive_master_key(const char *auth_data, const unsigned char salt[ECRYPTFS_KEY_BYTES],
                               unsigned char master[ECRYPTFS_KEY_BYTES]);

/* ---- payload records (payload.cpp) ---- */
/* Appends the record of one key: 0; -1 on a read, write or size failure;
 * the kernel's negative answer when the key's size cannot be read. */
int write_key_payload(int fd, key_serial_t key, int slot);
/* Reads one record at the file's offset into buffer (n bytes, n <= 512):
 * true when it was read whole, false (message logged) otherwise. */
bool ecryptfs_read_record(int fd, int slot, unsigned char buffer[ECRYPTFS_PAYLOAD_MAX],
                          size_t *length);

/* ---- payload files (payload_file.cpp), always relative to an open
 * payload directory ---- */
/* openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), then
 * requires a regular file (EINVAL otherwise): the descriptor, or -1. */
int ecryptfs_open_regular_at(int dir, const char *name, int flags);
/* fstatat(dir, name) without following a link: true when something is
 * there, false with errno otherwise (ENOENT when dir is -1, the payload
 * directory not existing). */
bool ecryptfs_payload_present(int dir, const char *name, struct stat *st);
/* A payload file being written beside its final name, in the same
 * directory. */
typedef struct PayloadDraft {
    int dir;
    int fd;
    char *temporaryName;
} PayloadDraft;
/* Creates the draft 0400 1000:1000 in dir: 0, or -1 with errno. */
int ecryptfs_draft_begin(PayloadDraft *draft, int dir, const char *name);
typedef enum DraftPublishResult {
    DRAFT_PUBLISHED = 0, /* at its name (a failed directory fsync is only logged) */
    DRAFT_NOT_WRITTEN,   /* the fsync failed: logged as a failed record write */
    DRAFT_NOT_NAMED,     /* the rename or link failed: logged as a failed open */
} DraftPublishResult;
/* Makes the draft durable and puts it at name: a new name (no-replace:
 * fails when the file exists) or a replacement. Logs its own failure; the
 * draft is released either way. */
DraftPublishResult ecryptfs_draft_publish(PayloadDraft *draft, const char *name, bool replace);
/* Drops the draft: the file at name stays as it was. */
void ecryptfs_draft_abandon(PayloadDraft *draft);
/* write() of all bytes, EINTR repeated: true when all were written. */
bool ecryptfs_write_all(int fd, const void *data, size_t length);

/* ---- key sets (key_set.cpp) ---- */
/* Creates the key set into a new payload file name in directory dir. */
int ecryptfs_createkeys(const char *user, key_serial_t keyring,
                        const char *const descriptions[ECRYPTFS_KEY_SLOTS],
                        const char *auth_data, int dir, const char *payload_name,
                        bool removable);
/* Opens the payload file name in dir (a regular file), loads it and closes
 * it, logging a failed open or close. */
int ecryptfs_loadkeys_at(int dir, const char *payload_name, key_serial_t keyring,
                         const char *const descriptions[ECRYPTFS_KEY_SLOTS],
                         const char *auth_data);
/* The same on a path. */
int ecryptfs_loadkeys(const char *payload_file, key_serial_t keyring,
                      const char *const descriptions[ECRYPTFS_KEY_SLOTS], const char *auth_data);
/* The loader proper, on an open payload file. */
int ecryptfs_loadkeys_fd(int fd, key_serial_t keyring,
                         const char *const descriptions[ECRYPTFS_KEY_SLOTS],
                         const char *auth_data);

/* ---- key directories and the per-user lock (storage_dirs.cpp) ---- */
/* The directories on the way to a user's key files, opened once as a chain
 * from /data, each O_DIRECTORY|O_NOFOLLOW and checked through its
 * descriptor: owner root or 1000, writable by nobody else. */
typedef struct StorageDirs {
    int user;    /* "/data/system/users/<user>", holds the exclusive flock */
    int payload; /* its ".Zenvola", or -1 while it does not exist */
} StorageDirs;
typedef enum StorageOpenResult {
    STORAGE_OPENED = 0,
    STORAGE_MISSING = 1, /* the user's directory does not exist (create false) */
    STORAGE_REFUSED = 2, /* a directory failed its check (logged), or a call failed */
    STORAGE_NOT_DIRECTORY = 3, /* a file, not a directory or a link, on the way (ENOTDIR) */
} StorageOpenResult;
/* Opens and locks the user's directory (made 0700 1000:1000 when missing
 * and create is set) and, when present, its payload directory. errno tells
 * why it failed. */
StorageOpenResult ecryptfs_storage_open(const char *user, bool create, StorageDirs *dirs);
/* Prepares the payload directory (0701 1000:1000) below the locked user
 * directory and checks it: true when dirs->payload is open. */
bool ecryptfs_payload_dir_prepare(const char *user, StorageDirs *dirs);
void ecryptfs_storage_close(StorageDirs *dirs);
/* The rule for a key directory, on its descriptor; logs the refusal with
 * the directory's path. */
bool ecryptfs_key_dir_safe(int fd, const char *path);

/* ---- workers shared with the removable storage ---- */
int do_ecryptfs_mount(const char *user, const char *sig, const char *fnek_sig,
                      const char *media_sig, const char *media_fnek_sig, const char *auth_data,
                      const char *payload_dir, const char *payload_file, const char *mount_point,
                      const char *second_mount_point, const char *fs_type, bool removable);
void do_ecryptfs_unmount(const char *user, const char *mount_point,
                         const char *second_mount_point, bool removable);
int create_user_dir(const char *path);
