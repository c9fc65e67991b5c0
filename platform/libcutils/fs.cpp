/*
 * Directory preparation as the device's platform library does it: by name,
 * one call after another (lstat, mkdir, chmod, chown), each resolving the
 * path again. A name swapped for a link between two of those calls is
 * followed by the later ones, as on the device; the library therefore does
 * not prepare directories through this function, and this stand-in must not
 * be any stronger, or the library could come to rely on a strength the
 * device lacks.
 */
#include <cutils/fs.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Permission bits including setuid, setgid and sticky. */
constexpr mode_t kModeBits = 07777;

template <typename Call> int retryEintr(Call call)
{
    int rc;
    do
        rc = call();
    while (rc == -1 && errno == EINTR);
    return rc;
}

} // namespace

int fs_prepare_dir(const char *path, mode_t mode, uid_t uid, gid_t gid)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (retryEintr([&] { return lstat(path, &st); }) == 0) {
        /* As the device's: a failure, errno left as it was. */
        if (!S_ISDIR(st.st_mode))
            return -1;
        if ((st.st_mode & kModeBits) == mode && st.st_uid == uid && st.st_gid == gid)
            return 0;
    } else if (errno != ENOENT) {
        return -1;
    } else if (retryEintr([&] { return mkdir(path, mode); }) != 0 && errno != EEXIST) {
        return -1;
    }
    /* Mode before owner, both by name: a directory keeps its setgid bit
     * across a change of owner. */
    if (retryEintr([&] { return chmod(path, mode); }) != 0)
        return -1;
    if (retryEintr([&] { return chown(path, uid, gid); }) != 0)
        return -1;
    return 0;
}
