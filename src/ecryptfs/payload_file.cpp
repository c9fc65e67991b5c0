/*
 * Payload files are written beside their final name, in the same opened
 * directory, and only then put in place, so that a failed or interrupted
 * creation or re-wrap leaves the previous file (or none) and never a
 * half-written one that no credential opens.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/key_dirs.h"
#include "common/syscalls.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"

namespace {

#define DRAFT_NAME_FMT "%s.tmp"

void releaseDraft(PayloadDraft *draft)
{
    if (draft->fd >= 0)
        closePreservingErrno(draft->fd);
    if (draft->temporaryName != nullptr) {
        unlinkPreservingErrno(draft->dir, draft->temporaryName);
        free(draft->temporaryName);
    }
    draft->fd = -1;
    draft->temporaryName = nullptr;
}

/* The records reach the disk before the draft gets its name: false when
 * the fsync fails. A failing close after that loses nothing; it is logged
 * and passes, as for any payload file. */
bool syncAndClose(PayloadDraft *draft)
{
    bool ok = ZV_RETRY_EINTR(fsync(draft->fd)) == 0;
    if (!ok) {
        closePreservingErrno(draft->fd);
    } else if (close(draft->fd) != 0) {
        ecryptfsLogE("close() failed with errno = %s", strerror(errno));
    }
    draft->fd = -1;
    return ok;
}

/* A regular file on an open descriptor, or -1 (EINVAL for anything else). */
int requireRegular(int fd)
{
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        closePreservingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

constexpr int kRegularFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

} // namespace

int ecryptfs_open_regular_at(int dir, const char *name, int flags)
{
    return requireRegular(openNoFollow(dir, name, flags | kRegularFlags, 0));
}

bool ecryptfs_payload_present(int dir, const char *name, struct stat *st)
{
    if (dir < 0) {
        errno = ENOENT;
        return false;
    }
    return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

int ecryptfs_draft_begin(PayloadDraft *draft, int dir, const char *name)
{
    draft->dir = dir;
    draft->fd = -1;
    draft->temporaryName = ecryptfs_format(DRAFT_NAME_FMT, name);
    if (draft->temporaryName == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    /* The caller holds the user's storage lock: no one else writes it. */
    draft->fd = createDraftAt(dir, draft->temporaryName, ECRYPTFS_PAYLOAD_FILE_MODE);
    if (draft->fd < 0) {
        int saved = errno;
        free(draft->temporaryName);
        draft->temporaryName = nullptr;
        errno = saved;
        return -1;
    }
    return 0;
}

DraftPublishResult ecryptfs_draft_publish(PayloadDraft *draft, const char *name, bool replace)
{
    if (!syncAndClose(draft)) {
        ecryptfsLogE("error writing key payload to file, rc = %d", -1);
        releaseDraft(draft);
        return DRAFT_NOT_WRITTEN;
    }
    /* The new name is made durable too: a first mount whose payload file
     * vanished would create new keys over storage written with the old. */
    int rc = publishDraftAt(draft->dir, draft->temporaryName, name, replace, ECRYPTFS_LOG_TAG);
    if (rc != 0)
        ecryptfsLogE("open() returned -1, errno = %s", strerror(errno));
    free(draft->temporaryName);
    draft->temporaryName = nullptr;
    return rc == 0 ? DRAFT_PUBLISHED : DRAFT_NOT_NAMED;
}

void ecryptfs_draft_abandon(PayloadDraft *draft)
{
    releaseDraft(draft);
}

bool ecryptfs_write_all(int fd, const void *data, size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (length > 0) {
        ssize_t count = ZV_RETRY_EINTR(write(fd, bytes, length));
        if (count <= 0)
            return false;
        bytes += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}
