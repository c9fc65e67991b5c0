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

#include "common/key_dirs.h"
#include "common/prepare_dir.h"
#include "common/syscalls.h"
#include "common/system_ids.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kPathMax = 80; /* the longest key directory path */

/* The key directories below /data, in order; the user's name follows. */
constexpr const char *kChain[] = {"system", "users"};

/* A link at the name fails as ELOOP, anything else that is not a
 * directory as ENOTDIR: the one is refused as planted, the other makes the
 * payload file impossible to examine. */
int openDirAt(int dir, const char *name)
{
    return openDirNoFollow(dir, name, kDirectoryFlags);
}

/* A missing directory is the callers' own case; anything else (a link in
 * its place, say) is named here. */
void logOpenFailure(const char *path)
{
    int error = errno;
    if (error != ENOENT)
        ecryptfsLogE("key directory %s cannot be opened, errno = %s", path, strerror(error));
    errno = error;
}

/* The user's directory, made below the descriptor of its parent when it is
 * missing: a name swapped in on the way cannot redirect it. */
int openUserDir(int users, const char *user, bool create, StorageOpenResult *why)
{
    int fd = openDirAt(users, user);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    if (!create) {
        *why = STORAGE_MISSING;
        return -1;
    }
    return prepareDirAt(users, user, ECRYPTFS_USER_SYSTEM_DIR_MODE, ZV_SYSTEM_ID, ZV_SYSTEM_ID);
}

/* Something other than a directory on the way: the payload file cannot be
 * examined. Anything else is a refusal. */
StorageOpenResult failureOf(int error)
{
    return error == ENOTDIR ? STORAGE_NOT_DIRECTORY : STORAGE_REFUSED;
}

/* Opens /data/system/users, each step checked. */
int openUsersDir()
{
    int dir = openDirAt(AT_FDCWD, ECRYPTFS_DATA_DIR);
    char path[kPathMax] = ECRYPTFS_DATA_DIR;
    for (const char *name : kChain) {
        if (dir < 0)
            return -1;
        int next = openDirAt(dir, name);
        closePreservingErrno(dir);
        dir = next;
        size_t used = strlen(path);
        snprintf(path + used, sizeof(path) - used, "/%s", name);
        if (dir < 0)
            logOpenFailure(path);
        if (dir >= 0 && !ecryptfs_key_dir_safe(dir, path)) {
            close(dir);
            errno = EACCES;
            return -1;
        }
    }
    return dir;
}

} // namespace

bool ecryptfs_key_dir_safe(int fd, const char *path)
{
    return keyDirAccepted(fd, path, ECRYPTFS_LOG_TAG, "key");
}

StorageOpenResult ecryptfs_storage_open(const char *user, bool create, StorageDirs *dirs)
{
    dirs->user = -1;
    dirs->payload = -1;
    if (!ecryptfs_user_id_valid(user)) {
        errno = EINVAL;
        return STORAGE_REFUSED;
    }
    int users = openUsersDir();
    if (users < 0)
        return errno == ENOENT && !create ? STORAGE_MISSING : failureOf(errno);
    StorageOpenResult why = STORAGE_REFUSED;
    int fd = openUserDir(users, user, create, &why);
    closePreservingErrno(users);
    char path[kPathMax];
    snprintf(path, sizeof(path), ECRYPTFS_USER_SYSTEM_DIR_FMT, user);
    if (fd < 0) {
        logOpenFailure(path);
        return why == STORAGE_MISSING ? why : failureOf(errno);
    }
    if (!ecryptfs_key_dir_safe(fd, path)) {
        close(fd);
        errno = EACCES;
        return STORAGE_REFUSED;
    }
    if (ZV_RETRY_EINTR(flock(fd, LOCK_EX)) != 0) {
        closePreservingErrno(fd);
        return STORAGE_REFUSED;
    }
    dirs->user = fd;
    dirs->payload = openDirAt(fd, ECRYPTFS_PAYLOAD_DIR_NAME);
    if (dirs->payload < 0 && errno == ENOENT)
        return STORAGE_OPENED;
    snprintf(path, sizeof(path), ECRYPTFS_PAYLOAD_DIR_FMT, user);
    if (dirs->payload < 0) {
        logOpenFailure(path);
        ecryptfs_storage_close(dirs);
        return failureOf(errno);
    }
    if (!ecryptfs_key_dir_safe(dirs->payload, path)) {
        ecryptfs_storage_close(dirs);
        errno = EACCES;
        return STORAGE_REFUSED;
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
