#include "common/syscalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int openNoFollow(int dirFd, const char *name, int flags, unsigned mode)
{
    return ZV_RETRY_EINTR(openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

int openDirNoFollow(int dirFd, const char *name, int flags)
{
    int fd = openNoFollow(dirFd, name, flags | O_DIRECTORY);
    if (fd < 0 && errno == ENOTDIR) {
        /* O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link too. */
        struct stat st;
        bool link = fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
        errno = link ? ELOOP : ENOTDIR;
    }
    return fd;
}

ssize_t readBelow(int dirFd, const char *name, char *buffer, size_t size)
{
    int fd = openNoFollow(dirFd, name, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t got = ZV_RETRY_EINTR(read(fd, buffer, size));
    closePreservingErrno(fd);
    return got;
}

void closePreservingErrno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

void unlinkPreservingErrno(int dirFd, const char *name)
{
    int saved = errno;
    unlinkat(dirFd, name, 0);
    errno = saved;
}

void formatProcSelfFd(int fd, char (&name)[ZV_PROC_SELF_FD_SIZE])
{
    snprintf(name, sizeof(name), ZV_PROC_SELF_FD_FMT, fd);
}

bool procSelfResolves(void)
{
    return access("/proc/self/fd", F_OK) == 0;
}
