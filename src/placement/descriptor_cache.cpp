/*
 * The per-process namespace descriptor cache: for each cache key one
 * descriptor of the pid namespace and one of the mount namespace entry of
 * the pid last joined for that key. A process placing many processes into a
 * space opens each entry once; later joins cost one setns. Descriptors are
 * close-on-exec and held for the life of the process; a child made by fork
 * inherits them. The entries are opened here for the uncached joins too.
 */
#include "placement/namespace_join.h"

#include "common/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* An entry is in use when its pid is not 0 (pid 0 is never joined). Beside
 * each descriptor, the slot token of the space it was opened for: a space
 * torn down and made again under the same init pid has another. */
int pidNsPids[ZV_NS_CACHE_KEYS];
int pidNsFds[ZV_NS_CACHE_KEYS];
int mntNsPids[ZV_NS_CACHE_KEYS];
int mntNsFds[ZV_NS_CACHE_KEYS];
uint64_t pidNsTokens[ZV_NS_CACHE_KEYS];
uint64_t mntNsTokens[ZV_NS_CACHE_KEYS];

namespace {

struct CacheKind {
    int *pids;
    int *fds;
    uint64_t *tokens;
    const char *kindName; /* "pid" or "mnt", as in the path */
};

const CacheKind kPidCache = {pidNsPids, pidNsFds, pidNsTokens, "pid"};
const CacheKind kMntCache = {mntNsPids, mntNsFds, mntNsTokens, "mnt"};

const CacheKind *cacheKind(int nsType)
{
    if (nsType == ZV_NS_PID)
        return &kPidCache;
    if (nsType == ZV_NS_MNT)
        return &kMntCache;
    return nullptr;
}

bool validKey(int key)
{
    return key >= 0 && key < ZV_NS_CACHE_KEYS;
}

void emptyEntry(const CacheKind *kind, int key)
{
    if (kind->pids[key] != 0)
        close(kind->fds[key]);
    kind->pids[key] = 0;
    kind->fds[key] = 0;
    kind->tokens[key] = 0;
}

void store(const CacheKind *kind, int key, int pid, int fd, uint64_t token)
{
    emptyEntry(kind, key);
    kind->pids[key] = pid;
    kind->fds[key] = fd;
    kind->tokens[key] = token;
}

} // namespace

void formatNamespacePath(char (&path)[ZV_NS_PATH_SIZE], const char *kindName, int pid)
{
    snprintf(path, sizeof(path), "/proc/%d/ns/%s", pid, kindName);
}

int openNamespaceEntry(const char *name, const char *kindName, int pid)
{
    char path[ZV_NS_PATH_SIZE];
    formatNamespacePath(path, kindName, pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        nsLogE("%s:%d Can not open %s namespace file %s - %s.", name, __LINE__, kindName, path,
               strerror(errno));
    return fd;
}

int getCachedFd(int key, int pid, int nsType, uint64_t token)
{
    const CacheKind *kind = cacheKind(nsType);
    if (kind == nullptr) {
        nsLogE("%s:%d nsType not implemented: %d.", "getCachedFd", __LINE__, nsType);
        return -1;
    }
    if (!validKey(key))
        return -1;
    /* Compared without a system call: this is the whole cost of a cached
     * placement besides its setns. */
    if (kind->pids[key] == pid && pid != 0 && kind->tokens[key] == token)
        return kind->fds[key];
    int mntFd = -1;
    bool withMnt = kind == &kPidCache &&
                   !(kMntCache.pids[key] == pid && kMntCache.tokens[key] == token);
    int fd = openSpaceInitEntry("getCachedFd", kind->kindName, pid, withMnt ? &mntFd : nullptr);
    if (fd < 0)
        return -1;
    store(kind, key, pid, fd, token);
    if (mntFd >= 0)
        store(&kMntCache, key, pid, mntFd, token);
    return fd;
}

void forgetCachedFd(int key, int nsType)
{
    const CacheKind *kind = cacheKind(nsType);
    if (kind != nullptr && validKey(key))
        emptyEntry(kind, key);
}

void dropCachedNamespaceFds(int key)
{
    forgetCachedFd(key, ZV_NS_PID);
    forgetCachedFd(key, ZV_NS_MNT);
}
