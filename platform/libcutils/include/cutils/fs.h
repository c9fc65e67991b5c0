/* Host stand-in for the device's directory preparation helper. */
#pragma once

#include <sys/types.h>

#include <cutils/zv_cutils_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sure path is a directory with exactly this mode (permission bits
 * including setuid, setgid and sticky; anything beyond 07777 is EINVAL),
 * owner and group, creating it (mkdir) or fixing it up through a descriptor
 * of the directory. Never follows a symbolic link in the last component: a
 * link there fails (ENOTDIR) and its target is left alone. Changes only what
 * differs. Returns 0 only when the directory then has exactly these
 * attributes, -1 with errno otherwise. */
ZV_CUTILS_API int fs_prepare_dir(const char *path, mode_t mode, uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif
