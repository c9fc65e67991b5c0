#include "common/prepare_dir.h"

#include "common/syscalls.h"

#include <cutils/fs.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>

int prepareDirAt(int parent, const char *name, mode_t mode, uid_t uid, gid_t gid)
{
    char path[PATH_MAX];
    int length = snprintf(path, sizeof(path), ZV_PROC_SELF_FD_FMT "/%s", parent, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return fs_prepare_dir(path, mode, uid, gid);
}
