/*
 * Payload files are written beside their final name and only then put in
 * place, so that a failed or interrupted creation or re-wrap leaves the
 * previous file (or none) and never a half-written one that no credential
 * opens.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"

namespace {

#define DRAFT_PATH_FMT "%s.tmp"

constexpr int kDraftFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int openRetrying(const char *path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void closeKeepingErrno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

void unlinkKeepingErrno(const char *path)
{
    int saved = errno;
    unlink(path);
    errno = saved;
}

void releaseDraft(PayloadDraft *draft)
{
    if (draft->fd >= 0)
        closeKeepingErrno(draft->fd);
    if (draft->temporaryPath != nullptr) {
        unlinkKeepingErrno(draft->temporaryPath);
        free(draft->temporaryPath);
    }
    draft->fd = -1;
    draft->temporaryPath = nullptr;
}

/* The new name must survive a power loss too: a first mount whose payload
 * file vanished would create new keys over storage written with the old. */
void syncParentDirectory(const char *path)
{
    OwnedText directory(strdup(path), free);
    if (!directory)
        return;
    char *slash = strrchr(directory.get(), '/');
    if (slash == nullptr)
        return;
    slash[slash == directory.get() ? 1 : 0] = '\0';
    int fd = openRetrying(directory.get(), kDirectoryFlags, 0);
    if (fd < 0)
        return;
    /* The file is in place either way; only its durability is at stake. */
    fsync(fd);
    close(fd);
}

bool syncAndClose(PayloadDraft *draft)
{
    bool ok = fsync(draft->fd) == 0;
    int saved = errno;
    if (close(draft->fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    draft->fd = -1;
    errno = saved;
    return ok;
}

} // namespace

int ecryptfs_open_regular(const char *path, int flags)
{
    int fd = openRetrying(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int ecryptfs_draft_begin(PayloadDraft *draft, const char *path)
{
    draft->fd = -1;
    draft->temporaryPath = ecryptfs_format(DRAFT_PATH_FMT, path);
    if (draft->temporaryPath == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    draft->fd = openRetrying(draft->temporaryPath, kDraftFlags, ECRYPTFS_PAYLOAD_FILE_MODE);
    if (draft->fd < 0 && errno == EEXIST) {
        /* Left by an interrupted run: the caller holds the user's storage
         * lock, so no one else is writing it. */
        unlink(draft->temporaryPath);
        draft->fd = openRetrying(draft->temporaryPath, kDraftFlags, ECRYPTFS_PAYLOAD_FILE_MODE);
    }
    if (draft->fd < 0) {
        int saved = errno;
        free(draft->temporaryPath);
        draft->temporaryPath = nullptr;
        errno = saved;
        return -1;
    }
    /* Exactly 0400 whatever the umask; the owner change is best effort as
     * for every payload file. */
    if (fchmod(draft->fd, ECRYPTFS_PAYLOAD_FILE_MODE) != 0) {
        releaseDraft(draft);
        return -1;
    }
    int ignored = fchown(draft->fd, ECRYPTFS_SYSTEM_UID, ECRYPTFS_SYSTEM_GID);
    (void)ignored;
    return 0;
}

int ecryptfs_draft_publish(PayloadDraft *draft, const char *path, bool replace)
{
    if (!syncAndClose(draft)) {
        ecryptfsLogE("close() failed with errno = %s", strerror(errno));
        releaseDraft(draft);
        return -1;
    }
    /* link refuses a file that appeared meanwhile; rename replaces. */
    int rc = replace ? rename(draft->temporaryPath, path) : link(draft->temporaryPath, path);
    if (rc != 0) {
        ecryptfsLogE("open() returned -1, errno = %s", strerror(errno));
        releaseDraft(draft);
        return -1;
    }
    if (replace) {
        free(draft->temporaryPath);
        draft->temporaryPath = nullptr;
    } else {
        releaseDraft(draft);
    }
    syncParentDirectory(path);
    return 0;
}

void ecryptfs_draft_abandon(PayloadDraft *draft)
{
    releaseDraft(draft);
}

bool ecryptfs_write_all(int fd, const void *data, size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (length > 0) {
        ssize_t count = write(fd, bytes, length);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}
