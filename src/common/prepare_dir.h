/* Making or fixing up a directory below an open parent without resolving
 * its name more than once. */
#pragma once

#include <sys/types.h>

/* Makes name below the open directory parent when it is missing (mkdirat)
 * and brings it to exactly mode, uid and gid through a descriptor of the
 * directory itself: opened O_DIRECTORY|O_NOFOLLOW relative to parent,
 * checked with fstat, then fchown and fchmod where they differ. The parents
 * of these directories belong to someone else on a device, who can swap the
 * name for a link at any moment; a link there is never followed (ELOOP)
 * and no mode or owner is ever changed by name. The directory's descriptor
 * (read-only, close-on-exec), or -1 with errno (ENOTDIR for something else
 * than a directory there, EPERM when the attributes did not take). */
int prepareDirAt(int parent, const char *name, mode_t mode, uid_t uid, gid_t gid);
