/*
 * Two storage operations on one user never run at once: a first mount
 * racing another could leave a key set that does not match the mounted
 * storage, an update racing a mount could re-wrap a half-loaded key set.
 * The lock is an exclusive flock on the user's system directory, so it is
 * shared by every process and released by the kernel when its holder dies.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cutils/fs.h>

#include "ecryptfs/ecryptfs_internal.h"

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kPathMax = 64; /* "/data/system/users/" and at most 10 digits */

int openDirectory(const char *path)
{
    int fd;
    do {
        fd = open(path, kDirectoryFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openUserDirectory(const char *path, bool create)
{
    int fd = openDirectory(path);
    if (fd >= 0 || errno != ENOENT || !create)
        return fd;
    /* Made like the other system directories: never through a link, and
     * only used when it ends up exactly 0700 1000:1000. */
    if (fs_prepare_dir(path, ECRYPTFS_USER_SYSTEM_DIR_MODE, ECRYPTFS_SYSTEM_UID,
                       ECRYPTFS_SYSTEM_GID) != 0)
        return -1;
    return openDirectory(path);
}

} // namespace

int ecryptfs_storage_lock(const char *user, bool create)
{
    if (!ecryptfs_user_id_valid(user)) {
        errno = EINVAL;
        return -1;
    }
    char path[kPathMax];
    snprintf(path, sizeof(path), ECRYPTFS_USER_SYSTEM_DIR_FMT, user);
    int fd = openUserDirectory(path, create);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void ecryptfs_storage_unlock(int lock)
{
    if (lock >= 0)
        close(lock);
}
