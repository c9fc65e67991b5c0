/* Joining a namespace of another process, and the per-process cache of the
 * namespace descriptors that placement joins through. */
#pragma once

/* Namespace type codes of set_namespace and unset_namespace. */
enum ZvNsType {
    ZV_NS_PID = 0,
    ZV_NS_MNT = 1,
    ZV_NS_UTS = 2,
    ZV_NS_NET = 3,
    ZV_NS_IPC = 4,
    ZV_NS_MNT_AGAIN = 5,
};

/* Cache keys are namespace user numbers below this; any other key (-1 in
 * particular) joins without the cache. */
#define ZV_NS_CACHE_KEYS 100

#include <stdint.h>

/* Joins namespace nsType of pid; key is the cache key. True when joined or
 * when the type is one of those not implemented (2, 3, 4). */
bool moveto_namespace(int key, int pid, int nsType);
bool moveto_mnt_namespace(int key, int pid);

/* Joins namespace nsType of a space's init pid through the cache, for the
 * space whose slot token (namespaces/table_lock.h) is token: a descriptor
 * cached for another token is replaced, and a descriptor is only ever
 * opened of a space's init (openSpaceInitEntry). */
bool joinSpaceNamespace(int key, int pid, int nsType, uint64_t token);

/* Room for "/proc/<pid>/ns/pid" or "/proc/<pid>/ns/mnt". */
#define ZV_NS_PATH_SIZE 32

/* "/proc/<pid>/ns/<kindName>" ("pid" or "mnt") into path. */
void formatNamespacePath(char (&path)[ZV_NS_PATH_SIZE], const char *kindName, int pid);
/* Opens pid's namespace entry read-only and close-on-exec; -1 after the
 * error "Can not open <kindName> namespace file ..." under name. */
int openNamespaceEntry(const char *name, const char *kindName, int pid);

/* Opens the namespace entry of pid, read-only and close-on-exec, only when
 * pid is a space's init: its command line begins with
 * "/system/bin/namespaceInit" and it is pid 1 of its own pid namespace (on
 * kernels without NSpid: its pid namespace is not the caller's). The
 * process's /proc directory is opened once and everything is read relative
 * to it, so the checked process is the one whose entry is opened. -1 after
 * an error under name. With mntFd, the process's mount entry is opened too
 * (into *mntFd, -1 when it cannot be, without a message). */
int openSpaceInitEntry(const char *name, const char *kindName, int pid, int *mntFd = nullptr);

/* The cached descriptor of pid's namespace entry for key (nsType 0 or 1)
 * and the space's slot token, opening it (openSpaceInitEntry) when the
 * entry holds another pid or token (the replaced descriptor is closed); -1
 * when it cannot be opened. */
int getCachedFd(int key, int pid, int nsType, uint64_t token);
/* Closes the cached descriptor of key and nsType and empties the entry. */
void forgetCachedFd(int key, int nsType);
/* Closes both cached descriptors of key (a space being torn down). */
void dropCachedNamespaceFds(int key);
