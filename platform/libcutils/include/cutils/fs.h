/* Host stand-in for the device's directory preparation helper. */
#pragma once

#include <sys/types.h>

#include <cutils/zv_cutils_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sure path is a directory with exactly this mode, owner and group,
 * as the device's helper does, by name: lstat; a directory that already has
 * them is left alone; anything else there but a directory fails, errno
 * left as it was;
 * a missing one is made with mkdir; then chmod and chown of the path. A link
 * already at the path is refused, but one swapped in after the lstat is
 * followed by the later calls, whose changes then land on its target.
 * Returns 0 when the directory has exactly these attributes, -1 otherwise
 * (with errno where a system call failed). */
ZV_CUTILS_API int fs_prepare_dir(const char *path, mode_t mode, uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif
