/* Small system-call helpers shared by every layer. */
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

/* Repeats an interruptible call while it fails with EINTR. */
#define ZV_RETRY_EINTR(expression)                                   \
    ({                                                               \
        __typeof__(expression) zvRetryResult_;                       \
        do                                                           \
            zvRetryResult_ = (expression);                           \
        while (zvRetryResult_ == -1 && errno == EINTR);              \
        zvRetryResult_;                                              \
    })

/* A descriptor named as a path, for calls that take only paths: the file
 * or directory it holds, whatever its name has become since. */
#define ZV_PROC_SELF_FD_FMT "/proc/self/fd/%d"
/* Room for it with any descriptor number. */
#define ZV_PROC_SELF_FD_SIZE (sizeof(ZV_PROC_SELF_FD_FMT) + 12)

/* The name of fd under /proc/self/fd into name. */
void formatProcSelfFd(int fd, char (&name)[ZV_PROC_SELF_FD_SIZE]);
/* Whether this process's /proc has a self: not where the process sits in a
 * space's mount namespace (whose /proc is of the space's pid namespace)
 * without being in the space's pid namespace. Asked only after a call
 * through /proc/self/fd failed, to say why. */
bool procSelfResolves(void);

/* True for the "try again" errors of a non-blocking call. */
static inline bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

/* openat of one name below dirFd that never follows a link at that name,
 * close-on-exec; -1 with errno on failure. */
int openNoFollow(int dirFd, const char *name, int flags, unsigned mode = 0);

/* openNoFollow of a directory (O_DIRECTORY added) that tells the two ways
 * it can fail on something else at the name apart: ELOOP for a link,
 * ENOTDIR for anything else that is not a directory. */
int openDirNoFollow(int dirFd, const char *name, int flags);

/* One read of at most size bytes of the file name below dirFd (opened with
 * openNoFollow); the byte count, or -1 with errno. */
ssize_t readBelow(int dirFd, const char *name, char *buffer, size_t size);

/* close() that leaves errno as it was, for error paths. */
void closePreservingErrno(int fd);

/* unlinkat(dirFd, name, 0) that leaves errno as it was, for error paths. */
void unlinkPreservingErrno(int dirFd, const char *name);
