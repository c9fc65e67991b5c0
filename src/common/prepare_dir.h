/* Making a missing directory without resolving its parent's path again. */
#pragma once

#include <sys/types.h>

/* fs_prepare_dir of name below the open directory parent, reached through
 * the parent's descriptor: a name swapped in on the way to the parent
 * cannot redirect it. fs_prepare_dir's answer (0 or -1 with errno). */
int prepareDirAt(int parent, const char *name, mode_t mode, uid_t uid, gid_t gid);
