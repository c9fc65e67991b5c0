#include "common/syscalls.h"

#include <fcntl.h>
#include <unistd.h>

int openNoFollow(int dirFd, const char *name, int flags, unsigned mode)
{
    return ZV_RETRY_EINTR(openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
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
