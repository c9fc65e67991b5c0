/*
 * The directories on the way to a user's key files. Root never resolves a
 * name below a directory someone else may change twice: the chain is opened
 * once from /data, each step O_NOFOLLOW, and every later step works on the
 * descriptors. A directory that someone other than root and the system user
 * can write could have keys planted in it, so it is refused.
 *
 * Two storage operations on one user never run at once: a first mount
 * racing another could leave a key set that does not match the mounted
 * storage, an update racing a mount could re-wrap a half-loaded key set.
 * The lock is an exclusive flock on the user's directory, taken on the
 * descriptor of the chain, so it is shared by every process and released
 * by the kernel when its holder dies.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/dir_chain.h"
#include "common/key_dirs.h"
#include "common/prepare_dir.h"
#include "common/syscalls.h"
#include "common/system_ids.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"

namespace {

constexpr size_t kPathMax = 80; /* the longest key directory path */

constexpr DirChainRule kKeyDirRule = {ECRYPTFS_LOG_TAG, "key"};

/* Something other than a directory on the way: the payload file cannot be
 * examined. Anything else (a link in a directory's place, say) is a
 * refusal. */
StorageOpenResult failureOf(int error)
{
    return error == ENOTDIR ? STORAGE_NOT_DIRECTORY : STORAGE_REFUSED;
}

/* The user's directory below the descriptor of its parent, made there when
 * it is missing: a name swapped in on the way cannot redirect it. */
int makeUserDir(int users, const char *user, const char *path)
{
    int fd = prepareDirAt(users, user, ECRYPTFS_USER_SYSTEM_DIR_MODE, ZV_SYSTEM_ID, ZV_SYSTEM_ID);
    closePreservingErrno(users);
    if (fd < 0) {
        int error = errno;
        if (error != ENOENT)
            ecryptfsLogE("key directory %s cannot be opened, errno = %s", path, strerror(error));
        errno = error;
        return -1;
    }
    if (!ecryptfs_key_dir_safe(fd, path)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

/* Opens /data/system/users/<user>, each step below /data checked, the
 * user's directory made when it is missing and create is set. */
StorageOpenResult openUserDir(const char *user, bool create, int *fd)
{
    char path[kPathMax];
    snprintf(path, sizeof(path), ECRYPTFS_USER_SYSTEM_DIR_FMT, user);
    *fd = -1;
    int data = openDirNoFollow(AT_FDCWD, ECRYPTFS_DATA_DIR, O_RDONLY);
    int users = -1;
    if (data >= 0)
        *fd = openDirChain(data, path, strlen(ECRYPTFS_DATA_DIR), O_RDONLY, &kKeyDirRule, &users);
    if (*fd < 0 && users >= 0) {
        if (!create) {
            close(users);
            return STORAGE_MISSING;
        }
        *fd = makeUserDir(users, user, path);
        return *fd >= 0 ? STORAGE_OPENED : failureOf(errno);
    }
    if (*fd < 0)
        return errno == ENOENT && !create ? STORAGE_MISSING : failureOf(errno);
    return STORAGE_OPENED;
}

} // namespace

bool ecryptfs_key_dir_safe(int fd, const char *path)
{
    return keyDirAccepted(fd, path, kKeyDirRule.tag, kKeyDirRule.kind);
}

StorageOpenResult ecryptfs_storage_open(const char *user, bool create, StorageDirs *dirs)
{
    dirs->user = -1;
    dirs->payload = -1;
    if (!ecryptfs_user_id_valid(user)) {
        errno = EINVAL;
        return STORAGE_REFUSED;
    }
    int fd = -1;
    StorageOpenResult opened = openUserDir(user, create, &fd);
    if (opened != STORAGE_OPENED)
        return opened;
    if (ZV_RETRY_EINTR(flock(fd, LOCK_EX)) != 0) {
        closePreservingErrno(fd);
        return STORAGE_REFUSED;
    }
    dirs->user = fd;
    char path[kPathMax];
    snprintf(path, sizeof(path), ECRYPTFS_PAYLOAD_DIR_FMT, user);
    dirs->payload = openDirStep(fd, ECRYPTFS_PAYLOAD_DIR_NAME, path, O_RDONLY, &kKeyDirRule);
    if (dirs->payload < 0 && errno == ENOENT)
        return STORAGE_OPENED;
    if (dirs->payload < 0) {
        ecryptfs_storage_close(dirs);
        return failureOf(errno);
    }
    return STORAGE_OPENED;
}

bool ecryptfs_payload_dir_prepare(const char *user, StorageDirs *dirs)
{
    if (dirs->payload >= 0)
        return true;
    char path[kPathMax];
    snprintf(path, sizeof(path), ECRYPTFS_PAYLOAD_DIR_FMT, user);
    dirs->payload = prepareDirAt(dirs->user, ECRYPTFS_PAYLOAD_DIR_NAME, ECRYPTFS_PAYLOAD_DIR_MODE,
                                 ZV_SYSTEM_ID, ZV_SYSTEM_ID);
    if (dirs->payload < 0) {
        ecryptfsLogE("key directory %s cannot be prepared, errno = %s", path, strerror(errno));
        ecryptfsLogE("fs_prepare_dir() returned rc = %d", -1);
        return false;
    }
    if (!ecryptfs_key_dir_safe(dirs->payload, path)) {
        close(dirs->payload);
        dirs->payload = -1;
        return false;
    }
    return true;
}

void ecryptfs_storage_close(StorageDirs *dirs)
{
    if (dirs->payload >= 0)
        closePreservingErrno(dirs->payload);
    if (dirs->user >= 0)
        closePreservingErrno(dirs->user);
    dirs->payload = -1;
    dirs->user = -1;
}
