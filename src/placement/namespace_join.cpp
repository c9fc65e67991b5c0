/* Joining the pid or mount namespace of another process with setns. */
#include "placement/namespace_join.h"

#include "common/log.h"
#include "common/process_state.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

namespace {

/* Joins the entry whatever namespace type it is: the path names it. */
constexpr int kAnyNamespaceType = 0;

struct JoinKind {
    int nsType; /* the cache's type */
    const char *name;
    const char *kindName; /* "pid" or "mnt": the path's last part and the messages' word */
};

const JoinKind kPidJoin = {ZV_NS_PID, "moveto_pid_namespace", "pid"};
const JoinKind kMntJoin = {ZV_NS_MNT, "moveto_mnt_namespace", "mnt"};

bool regionDebugEnabled()
{
    return namespaceData != nullptr && namespaceData->debugEnabled != 0;
}

/* The cached path stays free of system calls: getpid() is only asked for
 * when the message is going to be logged. */
void logPlaced(const JoinKind *kind, int pid)
{
    char path[ZV_NS_PATH_SIZE];
    if (!regionDebugEnabled())
        return;
    formatNamespacePath(path, kind->kindName, pid);
    prtNsDebugMsg(namespaceData, "%s:%d Process %d placed into %s namespace %s.", kind->name,
                      __LINE__, static_cast<int>(getpid()), kind->kindName, path);
}

/* The path is formatted only where it is used (an open, a message): a join
 * through the cache is its setns alone. */
bool joinNamespace(const JoinKind *kind, int key, int pid, uint64_t token)
{
    if (pid == 0)
        return false;
    bool cached = key >= 0 && key < ZV_NS_CACHE_KEYS;
    int fd = cached ? getCachedFd(key, pid, kind->nsType, token)
                    : openNamespaceEntry(kind->name, kind->kindName, pid);
    if (fd < 0 && !cached)
        return false;
    /* A cached entry that could not be opened fails the join as a bad
     * descriptor would, and leaves the entry as it was. */
    if (fd < 0 || setns(fd, kAnyNamespaceType) != 0) {
        int error = fd < 0 ? EBADF : errno;
        /* A descriptor that cannot be joined is not kept for the next time. */
        if (fd >= 0 && cached)
            forgetCachedFd(key, kind->nsType);
        else if (fd >= 0)
            close(fd);
        char path[ZV_NS_PATH_SIZE];
        formatNamespacePath(path, kind->kindName, pid);
        nsLogE("%s:%d Can not join %s namespace %s - %s.", kind->name, __LINE__, kind->kindName,
               path, strerror(error));
        return false;
    }
    logPlaced(kind, pid);
    if (!cached)
        close(fd);
    return true;
}

bool notImplemented(const char *name)
{
    prtNsDebugMsg(namespaceData, "%s:%d Not implemented.", name, __LINE__);
    return true;
}

/* Uncached joins (key -1) and joins of a space (its slot token) alike. */
bool movetoNamespace(int key, int pid, int nsType, uint64_t token)
{
    switch (nsType) {
    case ZV_NS_PID:
        return joinNamespace(&kPidJoin, key, pid, token);
    case ZV_NS_MNT:
    case ZV_NS_MNT_AGAIN:
        return joinNamespace(&kMntJoin, key, pid, token);
    case ZV_NS_UTS:
        return notImplemented("moveto_uts_namespace");
    case ZV_NS_NET:
        return notImplemented("moveto_net_namespace");
    case ZV_NS_IPC:
        return notImplemented("moveto_ipc_namespace");
    default:
        return false;
    }
}

} // namespace

bool moveto_mnt_namespace(int key, int pid)
{
    return joinNamespace(&kMntJoin, key, pid, 0);
}

bool moveto_namespace(int key, int pid, int nsType)
{
    return movetoNamespace(key, pid, nsType, 0);
}

bool joinSpaceNamespace(int key, int pid, int nsType, uint64_t token)
{
    return movetoNamespace(key, pid, nsType, token);
}

bool unset_namespace(int pid, int nsType)
{
    if (namespaceDebug == 1)
        nsLogD("%s:%d Move pid %d back to namespace pid %d.", "unset_namespace", __LINE__,
               static_cast<int>(getpid()), pid);
    return moveto_namespace(-1, pid, nsType);
}
