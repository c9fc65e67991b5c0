/*
 * Mount propagation between the root namespace and the spaces, set up as a
 * device's boot does: the root namespace's /data is shared, and each space's
 * init makes its copy of the tree a slave (zv-namespace-init). A user's
 * storage mounted under /data after a space exists then appears in every
 * space, and its unmount leaves every space as well; nothing a space
 * mounts reaches the root namespace.
 */
#include "create_service.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <android/log.h>

namespace zvcreate {
namespace {

constexpr const char kDataDir[] = "/data";

} // namespace

void shareDataMounts()
{
    /* Recursive, so that what is mounted under /data already follows too. */
    if (mount(nullptr, kDataDir, nullptr, MS_REC | MS_SHARED, nullptr) == 0) {
        __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag, "%s is shared with the spaces",
                            kDataDir);
        return;
    }
    /* EINVAL: /data is no mount point here (a device's always is). The
     * spaces then get a private copy of it. */
    __android_log_print(ANDROID_LOG_WARN, zvsvc::kLogTag,
                        "cannot share %s with the spaces: %s; later mounts under it stay out "
                        "of existing spaces",
                        kDataDir, strerror(errno));
}

} // namespace zvcreate
