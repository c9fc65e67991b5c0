#include "common/prepare_dir.h"

#include "common/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Permission bits including setuid, setgid and sticky. */
constexpr mode_t kModeBits = 07777;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;

bool hasAttributes(const struct stat &st, mode_t mode, uid_t uid, gid_t gid)
{
    return (st.st_mode & kModeBits) == mode && st.st_uid == uid && st.st_gid == gid;
}

/* Owner first: a change of owner may clear setuid and setgid, which the
 * mode change then sets again. Only what differs is changed, so a directory
 * that is already right is accepted where changes are refused. */
bool fixAttributes(int fd, mode_t mode, uid_t uid, gid_t gid)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if ((st.st_uid != uid || st.st_gid != gid) &&
        (fchown(fd, uid, gid) != 0 || fstat(fd, &st) != 0))
        return false;
    if ((st.st_mode & kModeBits) != mode && (fchmod(fd, mode) != 0 || fstat(fd, &st) != 0))
        return false;
    if (!hasAttributes(st, mode, uid, gid)) {
        errno = EPERM;
        return false;
    }
    return true;
}

} // namespace

int prepareDirAt(int parent, const char *name, mode_t mode, uid_t uid, gid_t gid)
{
    if ((mode & ~kModeBits) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (ZV_RETRY_EINTR(mkdirat(parent, name, mode)) != 0 && errno != EEXIST)
        return -1;
    /* Whatever stands at the name now: only a directory is opened. */
    int fd = openDirNoFollow(parent, name, kDirFlags);
    if (fd < 0)
        return -1;
    if (!fixAttributes(fd, mode, uid, gid)) {
        closePreservingErrno(fd);
        return -1;
    }
    return fd;
}
