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

/* Joins namespace nsType of pid; key is the cache key. True when joined or
 * when the type is one of those not implemented (2, 3, 4). */
bool moveto_namespace(int key, int pid, int nsType);
bool moveto_mnt_namespace(int key, int pid);

/* Room for "/proc/<pid>/ns/pid" or "/proc/<pid>/ns/mnt". */
#define ZV_NS_PATH_SIZE 32

/* "/proc/<pid>/ns/<kindName>" ("pid" or "mnt") into path. */
void formatNamespacePath(char (&path)[ZV_NS_PATH_SIZE], const char *kindName, int pid);
/* Opens pid's namespace entry read-only and close-on-exec; -1 after the
 * error "Can not open <kindName> namespace file ..." under name. */
int openNamespaceEntry(const char *name, const char *kindName, int pid);

/* The cached descriptor of pid's namespace entry for key (nsType 0 or 1),
 * opening it when the entry holds another pid (the replaced descriptor is
 * closed); -1 when it cannot be opened. */
int getCachedFd(int key, int pid, int nsType);
/* Closes the cached descriptor of key and nsType and empties the entry. */
void forgetCachedFd(int key, int nsType);
/* Closes both cached descriptors of key (a space being torn down). */
void dropCachedNamespaceFds(int key);
