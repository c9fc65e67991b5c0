#include "common/key_dirs.h"

#include "common/system_ids.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

bool keyDirTrusted(const struct stat *st)
{
    bool othersWrite = (st->st_mode & S_IWOTH) != 0;
    bool groupWrite = (st->st_mode & S_IWGRP) != 0 && !isRootOrSystemId(st->st_gid);
    return isRootOrSystemId(st->st_uid) && !othersWrite && !groupWrite;
}

int publishNewName(int dir, const char *from, const char *to)
{
    long rc = syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE);
    if (rc == 0 || (errno != ENOSYS && errno != EINVAL))
        return rc == 0 ? 0 : -1;
    /* link refuses a name that exists, as the no-replace rename does. */
    if (linkat(dir, from, dir, to, 0) != 0)
        return -1;
    int saved = errno;
    unlinkat(dir, from, 0);
    errno = saved;
    return 0;
}
