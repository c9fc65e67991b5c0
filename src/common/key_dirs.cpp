#include "common/key_dirs.h"

#include "common/syscalls.h"
#include "common/system_ids.h"

#include <android/log.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

bool keyDirTrusted(const struct stat *st)
{
    bool othersWrite = (st->st_mode & S_IWOTH) != 0;
    bool groupWrite = (st->st_mode & S_IWGRP) != 0 && !isRootOrSystemId(st->st_gid);
    return isRootOrSystemId(st->st_uid) && !othersWrite && !groupWrite;
}

bool keyDirAccepted(int fd, const char *path, const char *tag, const char *kind)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_ERROR, tag,
                                "%s directory %s cannot be examined, errno = %s", kind, path,
                                strerror(errno));
        return false;
    }
    if (!keyDirTrusted(&st)) {
        __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_ERROR, tag,
                                "%s directory %s refused: owner %u, group %u, mode %04o", kind,
                                path, static_cast<unsigned>(st.st_uid),
                                static_cast<unsigned>(st.st_gid),
                                static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

int publishNewName(int dir, const char *from, const char *to)
{
    long rc = ZV_RETRY_EINTR(syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE));
    if (rc == 0 || (errno != ENOSYS && errno != EINVAL))
        return rc == 0 ? 0 : -1;
    /* link refuses a name that exists, as the no-replace rename does. */
    if (ZV_RETRY_EINTR(linkat(dir, from, dir, to, 0)) != 0)
        return -1;
    int saved = errno;
    unlinkat(dir, from, 0);
    errno = saved;
    return 0;
}

int createDraftAt(int dir, const char *name, mode_t mode)
{
    constexpr int kDraftFlags = O_WRONLY | O_CREAT | O_EXCL;
    int fd = openNoFollow(dir, name, kDraftFlags, mode);
    if (fd < 0 && errno == EEXIST) {
        /* The caller is the only writer of this draft name (by a lock or by
         * its pid), so this one was left by a writer that did not finish. */
        unlinkat(dir, name, 0);
        fd = openNoFollow(dir, name, kDraftFlags, mode);
    }
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) != 0) {
        closePreservingErrno(fd);
        unlinkPreservingErrno(dir, name);
        return -1;
    }
    int ignored = fchown(fd, ZV_SYSTEM_ID, ZV_SYSTEM_ID);
    (void)ignored;
    return fd;
}

int publishDraftAt(int dir, const char *draft, const char *name, bool replace, const char *tag)
{
    int rc = replace ? ZV_RETRY_EINTR(renameat(dir, draft, dir, name))
                     : publishNewName(dir, draft, name);
    if (rc != 0) {
        unlinkPreservingErrno(dir, draft);
        return -1;
    }
    if (ZV_RETRY_EINTR(fsync(dir)) != 0)
        __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_ERROR, tag,
                                "%s is in place, but fsync() of its directory failed with "
                                "errno = %s",
                                name, strerror(errno));
    return 0;
}
