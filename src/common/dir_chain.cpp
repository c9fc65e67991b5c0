#include "common/dir_chain.h"

#include "common/key_dirs.h"
#include "common/syscalls.h"

#include <android/log.h>

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

int openDirStep(int dir, const char *name, const char *path, int flags, const DirChainRule *rule)
{
    int fd = openDirNoFollow(dir, name, flags);
    if (fd < 0) {
        /* A missing directory is the callers' own case. */
        if (rule != nullptr && errno != ENOENT) {
            int error = errno;
            __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_ERROR, rule->tag,
                                    "%s directory %s cannot be opened, errno = %s", rule->kind,
                                    path, strerror(error));
            errno = error;
        }
        return -1;
    }
    if (rule != nullptr && !keyDirAccepted(fd, path, rule->tag, rule->kind)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int openDirChain(int dir, const char *path, size_t done, int flags, const DirChainRule *rule,
                 int *missingParent)
{
    if (missingParent != nullptr)
        *missingParent = -1;
    if (strlen(path) >= PATH_MAX) {
        closePreservingErrno(dir);
        errno = ENAMETOOLONG;
        return -1;
    }
    /* The path up to the component being opened: its name is the tail. */
    char shown[PATH_MAX];
    const char *component = path + done;
    for (;;) {
        component += strspn(component, "/");
        if (*component == '\0')
            return dir;
        const char *end = strchrnul(component, '/');
        size_t shownLength = static_cast<size_t>(end - path);
        memcpy(shown, path, shownLength);
        shown[shownLength] = '\0';
        bool last = end[strspn(end, "/")] == '\0';
        int next = openDirStep(dir, shown + (component - path), shown, flags, rule);
        if (next < 0 && errno == ENOENT && last && missingParent != nullptr) {
            *missingParent = dir;
            return -1;
        }
        closePreservingErrno(dir);
        if (next < 0)
            return -1;
        dir = next;
        component = end;
    }
}
