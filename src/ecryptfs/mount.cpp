/* Mounting a user's storage: keys into the keyring, then the eCryptfs mounts. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "common/dir_chain.h"
#include "common/prepare_dir.h"
#include "common/syscalls.h"
#include "common/system_ids.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"
#include "libnamespaces.h"

namespace {

typedef struct MountPointSetup {
    bool alwaysPrepare; /* false: only when missing, an existing one is kept */
    mode_t mode;
    uid_t uid;
    gid_t gid;
} MountPointSetup;

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

constexpr MountPointSetup kFirstMountPoint = {false, ECRYPTFS_DATA_MOUNT_MODE,
                                              ZV_SYSTEM_ID, ZV_SYSTEM_ID};
constexpr MountPointSetup kSecondMountPoint = {true, ECRYPTFS_MEDIA_MOUNT_MODE,
                                               ECRYPTFS_MEDIA_RW_UID, ECRYPTFS_MEDIA_RW_GID};

int createKeyring(const char *user, bool removable, key_serial_t *keyring)
{
    OwnedText name(get_keyring_name(user, removable), free);
    /* Without a name there is nothing to ask the kernel for. */
    *keyring = name ? ecryptfs_add_key(ECRYPTFS_KEY_TYPE_KEYRING, name.get(), nullptr, 0,
                                       ECRYPTFS_USER_KEYRING)
                    : -1;
    if (*keyring < 0) {
        ecryptfsLogE("failed to create keyring");
        return ECRYPTFS_ERR_KEYRING;
    }
    return 0;
}

/* Whether the payload file exists decides between loading and creating; a
 * file that cannot be loaded (wrong credentials, destroyed) is never
 * replaced by new keys. */
int prepareKeys(const char *user, key_serial_t keyring,
                const char *const descriptions[ECRYPTFS_KEY_SLOTS], const char *auth_data,
                StorageDirs *dirs, const char *payload_name, bool removable)
{
    struct stat st;
    if (ecryptfs_payload_present(dirs->payload, payload_name, &st)) {
        int rc = ecryptfs_loadkeys_at(dirs->payload, payload_name, keyring, descriptions,
                                      auth_data);
        if (rc != 0) {
            ecryptfsLogE("ecryptfs_loadkeys() returned rc = %d", rc);
            return ECRYPTFS_ERR_LOAD;
        }
        return 0;
    }
    if (errno != ENOENT) {
        ecryptfsLogE("call to stat() failed with errno = %s", strerror(errno));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    if (!ecryptfs_payload_dir_prepare(user, dirs))
        return ECRYPTFS_ERR_PREPARE;
    int rc = ecryptfs_createkeys(user, keyring, descriptions, auth_data, dirs->payload,
                                 payload_name, removable);
    if (rc != 0) {
        ecryptfsLogE("ecryptfs_createkeys() returned rc = %d", rc);
        return ECRYPTFS_ERR_PREPARE;
    }
    return 0;
}

/* The mount point's parent, walked from the root one component at a time
 * without following a link, so that no directory on the way can be swapped
 * for a link to somewhere else. */
int openParent(const char *point, const char **name)
{
    const char *slash = strrchr(point, '/');
    if (point[0] != '/' || slash[1] == '\0') {
        errno = EINVAL;
        return -1;
    }
    *name = slash + 1;
    /* "/" itself for a mount point directly below it. */
    OwnedText parent(strndup(point, slash == point ? 1 : static_cast<size_t>(slash - point)), free);
    if (!parent) {
        errno = ENOMEM;
        return -1;
    }
    int root = ZV_RETRY_EINTR(open("/", kPathFlags));
    if (root < 0)
        return -1;
    return openDirChain(root, parent.get(), 1, O_PATH, nullptr, nullptr);
}

/* The directory the mount will land on, opened below its parent's
 * descriptor after the once-only unmount (a descriptor held across it would
 * pin the old mount), and prepared through its own descriptor. A link
 * swapped in for it later moves nothing. */
int openMountPoint(const char *point, const MountPointSetup &setup, int *fd)
{
    const char *name = nullptr;
    int parent = openParent(point, &name);
    if (parent < 0 && errno == ENOENT) {
        /* Nothing to prepare the mount point in. */
        ecryptfsLogE("call to fs_prepare_dir(%s) failed with rc = %d", point, -1);
        return ECRYPTFS_ERR_PREPARE;
    }
    if (parent < 0) {
        ecryptfsLogE("sys/mount() for %s failed with errno = %s", point, strerror(errno));
        return ECRYPTFS_ERR_MOUNT;
    }
    int rc = 0;
    struct stat st;
    bool exists = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        ecryptfsLogE("sys/mount() for %s failed with errno = %s", point, strerror(ELOOP));
        rc = ECRYPTFS_ERR_MOUNT;
    } else if (setup.alwaysPrepare || !exists) {
        *fd = prepareDirAt(parent, name, setup.mode, setup.uid, setup.gid);
        if (*fd < 0) {
            ecryptfsLogE("mount point %s cannot be prepared, errno = %s", point, strerror(errno));
            ecryptfsLogE("call to fs_prepare_dir(%s) failed with rc = %d", point, -1);
            rc = ECRYPTFS_ERR_PREPARE;
        }
    } else {
        *fd = openNoFollow(parent, name, kPathFlags);
        if (*fd < 0) {
            ecryptfsLogE("sys/mount() for %s failed with errno = %s", point, strerror(errno));
            rc = ECRYPTFS_ERR_MOUNT;
        }
    }
    close(parent);
    return rc;
}

int mountPoint(const char *point, const char *fs_type, const char *sig, const char *fnek_sig,
               const MountPointSetup &setup)
{
    if (sig == nullptr || fnek_sig == nullptr)
        return ECRYPTFS_ERR_FORMAT;
    OwnedText options(ecryptfs_format(ECRYPTFS_MOUNT_OPTIONS_FMT, sig, fnek_sig), free);
    if (!options)
        return ECRYPTFS_ERR_FORMAT;
    /* So that an earlier mount there does not stay underneath. */
    umount2(point, UMOUNT_NOFOLLOW);
    int fd = -1;
    int rc = openMountPoint(point, setup, &fd);
    if (rc != 0)
        return rc;
    /* The mount point itself is the source, named by its descriptor. */
    char self[ZV_PROC_SELF_FD_SIZE];
    formatProcSelfFd(fd, self);
    if (mount(self, self, fs_type, 0, options.get()) < 0) {
        int error = errno;
        if (!procSelfResolves())
            ecryptfsLogE("%s is mounted through %s, which does not resolve in this process: its "
                         "/proc belongs to another pid namespace",
                         point, self);
        ecryptfsLogE("sys/mount() for %s failed with errno = %s", point, strerror(error));
        rc = ECRYPTFS_ERR_MOUNT;
    }
    close(fd);
    return rc;
}

int mountLocked(const char *user, const char *const signatures[ECRYPTFS_KEY_SLOTS],
                const char *auth_data, StorageDirs *dirs, const char *payload_name,
                const char *mount_point, const char *second_mount_point, const char *fs_type,
                bool removable)
{
    key_serial_t keyring;
    int rc = createKeyring(user, removable, &keyring);
    if (rc != 0)
        return rc;
    OwnedText masterKey(removable ? ecryptfs_format(ECRYPTFS_MASTER_KEY_REMOVABLE_FMT, user)
                                  : ecryptfs_format(ECRYPTFS_MASTER_KEY_FMT, user),
                        free);
    if (!masterKey)
        return ECRYPTFS_ERR_FORMAT;
    const char *descriptions[ECRYPTFS_KEY_SLOTS] = {masterKey.get(), signatures[1],
                                                    signatures[2], signatures[3], signatures[4]};
    rc = prepareKeys(user, keyring, descriptions, auth_data, dirs, payload_name, removable);
    if (rc != 0)
        return rc;
    rc = mountPoint(mount_point, fs_type, signatures[1], signatures[2], kFirstMountPoint);
    if (rc != 0 || removable || second_mount_point == nullptr)
        return rc;
    return mountPoint(second_mount_point, fs_type, signatures[3], signatures[4],
                      kSecondMountPoint);
}

/* The worker takes paths, but works only below the user's own payload
 * directory: the file's name within it, or null. */
const char *payloadName(const char *user, const char *payload_dir, const char *payload_file)
{
    OwnedText expected(ecryptfs_format(ECRYPTFS_PAYLOAD_DIR_FMT, user), free);
    if (!expected || strcmp(expected.get(), payload_dir) != 0)
        return nullptr;
    size_t length = strlen(payload_dir);
    if (strncmp(payload_file, payload_dir, length) != 0 || payload_file[length] != '/')
        return nullptr;
    const char *name = payload_file + length + 1;
    if (!ecryptfs_authid_valid(name))
        return nullptr;
    return name;
}

} // namespace

int do_ecryptfs_mount(const char *user, const char *sig, const char *fnek_sig,
                      const char *media_sig, const char *media_fnek_sig, const char *auth_data,
                      const char *payload_dir, const char *payload_file, const char *mount_point,
                      const char *second_mount_point, const char *fs_type, bool removable)
{
    if (auth_data == nullptr) {
        ecryptfsLogE("auth_data is NULL");
        return ECRYPTFS_ERR_NO_AUTH;
    }
    if (!ecryptfs_user_id_valid(user) || payload_dir == nullptr || payload_file == nullptr ||
        mount_point == nullptr || fs_type == nullptr)
        return ECRYPTFS_ERR_FORMAT;
    const char *name = payloadName(user, payload_dir, payload_file);
    if (name == nullptr)
        return ECRYPTFS_ERR_FORMAT;
    StorageDirs dirs;
    StorageOpenResult opened = ecryptfs_storage_open(user, true, &dirs);
    if (opened == STORAGE_NOT_DIRECTORY) {
        /* A file where a directory on the way to the payload file should be. */
        ecryptfsLogE("call to stat() failed with errno = %s", strerror(ENOTDIR));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    if (opened != STORAGE_OPENED) {
        OwnedText directory(ecryptfs_format(ECRYPTFS_USER_SYSTEM_DIR_FMT, user), free);
        ecryptfsLogE("call to fs_prepare_dir(%s) failed with rc = %d",
                     directory ? directory.get() : user, -1);
        return ECRYPTFS_ERR_PREPARE;
    }
    const char *signatures[ECRYPTFS_KEY_SLOTS] = {nullptr, sig, fnek_sig, media_sig,
                                                  media_fnek_sig};
    int rc = mountLocked(user, signatures, auth_data, &dirs, name, mount_point,
                         second_mount_point, fs_type, removable);
    ecryptfs_storage_close(&dirs);
    return rc;
}

int ecryptfs_mount(const char *user, const char *authid, const char *sig, const char *fnek_sig,
                   const char *media_sig, const char *media_fnek_sig, const char *auth_data)
{
    /* Both texts become path components and key names. */
    if (!ecryptfs_user_id_valid(user) || !ecryptfs_authid_valid(authid))
        return ECRYPTFS_ERR_FORMAT;
    OwnedText userPath(ecryptfs_format(ECRYPTFS_USER_DATA_FMT, user), free);
    OwnedText mediaPath(ecryptfs_format(ECRYPTFS_USER_MEDIA_FMT, user), free);
    OwnedText payloadDir(ecryptfs_format(ECRYPTFS_PAYLOAD_DIR_FMT, user), free);
    OwnedText payloadFile(ecryptfs_payload_file(user, authid), free);
    if (!userPath || !mediaPath || !payloadDir || !payloadFile)
        return ECRYPTFS_ERR_FORMAT;
    return do_ecryptfs_mount(user, sig, fnek_sig, media_sig, media_fnek_sig, auth_data,
                             payloadDir.get(), payloadFile.get(), userPath.get(),
                             mediaPath.get(), ECRYPTFS_FS_TYPE, false);
}

int create_user_dir(const char *path)
{
    if (path == nullptr)
        return -1;
    struct stat st;
    if (lstat(path, &st) == 0)
        return 0;
    if (mkdir(path, ECRYPTFS_REMOVABLE_USER_DIR_MODE) == 0) {
        ecryptfsLogI("Created user directory %s", path);
        return 0;
    }
    if (errno == EEXIST)
        return 0;
    ecryptfsLogE("Unable to create user directory %s, error: %s", path, strerror(errno));
    return -1;
}
