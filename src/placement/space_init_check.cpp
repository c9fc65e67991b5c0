/*
 * A space's init, checked before its namespaces are opened. The shared
 * region is writable by every process that maps it (placed apps keep their
 * mapping), so an initPid found there names a space's init only if that
 * process says so.
 */
#include "placement/namespace_join.h"

#include "common/log.h"
#include "common/space_init.h"
#include "common/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kStatusBytes = 4096;
constexpr const char kNsPidField[] = "\nNSpid:";

/* Whether the last pid of the NSpid line (the pid in the process's own pid
 * namespace) is 1. */
SpaceInitCheck checkPidOne(int procFd)
{
    char text[kStatusBytes];
    ssize_t got = readBelow(procFd, "status", text + 1, sizeof(text) - 2);
    if (got <= 0)
        return kSpaceInitUnreadable;
    text[0] = '\n';
    text[got + 1] = '\0';
    const char *line = strstr(text, kNsPidField);
    if (line != nullptr) {
        const char *p = line + sizeof(kNsPidField) - 1;
        long last = 0;
        for (;;) {
            char *end = nullptr;
            long value = strtol(p, &end, 10);
            /* strtol skips blanks, newlines included: stop at the line's end. */
            if (end == p || memchr(p, '\n', static_cast<size_t>(end - p)) != nullptr)
                break;
            last = value;
            p = end;
        }
        return last == 1 ? kIsSpaceInit : kNotSpaceInit;
    }
    /* Older kernels: at least another pid namespace than the caller's. */
    struct stat theirs;
    struct stat ours;
    if (fstatat(procFd, "ns/pid", &theirs, 0) != 0 || stat("/proc/self/ns/pid", &ours) != 0)
        return kSpaceInitUnreadable;
    return theirs.st_ino != ours.st_ino || theirs.st_dev != ours.st_dev ? kIsSpaceInit
                                                                         : kNotSpaceInit;
}

} // namespace

int openSpaceInitEntry(const char *name, const char *kindName, int pid, int *mntFd)
{
    if (mntFd != nullptr)
        *mntFd = -1;
    char procPath[32];
    char path[ZV_NS_PATH_SIZE];
    snprintf(procPath, sizeof(procPath), "/proc/%d", pid);
    formatNamespacePath(path, kindName, pid);
    int procFd = ZV_RETRY_EINTR(open(procPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (procFd < 0) {
        nsLogE("%s:%d Can not open %s namespace file %s - %s.", name, __LINE__, kindName, path,
               strerror(errno));
        return -1;
    }
    int fd = -1;
    SpaceInitCheck check = checkSpaceInitCommand(procFd);
    if (check == kIsSpaceInit)
        check = checkPidOne(procFd);
    if (check == kIsSpaceInit) {
        char entry[8];
        snprintf(entry, sizeof(entry), "ns/%s", kindName);
        fd = ZV_RETRY_EINTR(openat(procFd, entry, O_RDONLY | O_CLOEXEC));
        if (fd < 0)
            nsLogE("%s:%d Can not open %s namespace file %s - %s.", name, __LINE__, kindName, path,
                   strerror(errno));
        /* Of the same checked process: no second check. Without it the
         * mount join opens its entry itself, and reports what fails. */
        else if (mntFd != nullptr)
            *mntFd = ZV_RETRY_EINTR(openat(procFd, "ns/mnt", O_RDONLY | O_CLOEXEC));
    } else if (check == kNotSpaceInit) {
        nsLogE("%s:%d Process %d is not a space's init: not joining its %s namespace.", name,
               __LINE__, pid, kindName);
    } else {
        nsLogE("%s:%d Can not open %s namespace file %s - %s.", name, __LINE__, kindName, path,
               strerror(errno));
    }
    close(procFd);
    return fd;
}
