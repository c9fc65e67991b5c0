#include <cutils/fs.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Permission bits including setuid, setgid and sticky. */
constexpr mode_t kModeBits = 07777;
/* O_NOFOLLOW with O_DIRECTORY refuses a symbolic link in the last component
 * (ENOTDIR), and the attributes are only ever changed through a descriptor
 * of the directory itself, so a link swapped in later changes nothing. */
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int openDir(const char *path)
{
    int fd;
    do {
        fd = open(path, kOpenFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openOrCreate(const char *path, mode_t mode)
{
    int fd = openDir(path);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    if (mkdir(path, mode) != 0 && errno != EEXIST)
        return -1;
    return openDir(path);
}

bool hasAttributes(const struct stat &st, mode_t mode, uid_t uid, gid_t gid)
{
    return (st.st_mode & kModeBits) == mode && st.st_uid == uid && st.st_gid == gid;
}

/* Owner first: a change of owner may clear setuid and setgid, which the
 * mode change then sets again. Nothing is changed that is already right, so
 * a directory that needs nothing is accepted where changes are refused. */
int fixAttributes(int fd, mode_t mode, uid_t uid, gid_t gid)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (st.st_uid != uid || st.st_gid != gid) {
        if (fchown(fd, uid, gid) != 0 || fstat(fd, &st) != 0)
            return -1;
    }
    if ((st.st_mode & kModeBits) != mode) {
        if (fchmod(fd, mode) != 0 || fstat(fd, &st) != 0)
            return -1;
    }
    if (!hasAttributes(st, mode, uid, gid)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

} // namespace

int fs_prepare_dir(const char *path, mode_t mode, uid_t uid, gid_t gid)
{
    if (path == nullptr || (mode & ~kModeBits) != 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = openOrCreate(path, mode);
    if (fd < 0)
        return -1;
    int result = fixAttributes(fd, mode, uid, gid);
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}
