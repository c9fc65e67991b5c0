#include <zvutil/zvutil.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Readable and writable by owner and group only. */
constexpr mode_t kClientSocketMode = 0660;
constexpr int kSocketType = SOCK_DGRAM | SOCK_CLOEXEC;

bool makeAddress(struct sockaddr_un *addr, const char *basePath, int id)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    int len = snprintf(addr->sun_path, sizeof(addr->sun_path), "%s%d", basePath, id);
    return len > 0 && static_cast<size_t>(len) < sizeof(addr->sun_path);
}

/* Puts back on the file that bind made what the umask took from its mode.
 * The directory may belong to someone else, who can swap the name for a
 * link or another file at any moment: the file is opened without following
 * a link and changed only through that descriptor, and only while it is a
 * socket of this user's with no other name. */
int restoreModeTakenByUmask(const char *path)
{
    int file = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return -1;
    struct stat st;
    int rc = fstat(file, &st);
    if (rc == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)) {
        errno = EEXIST;
        rc = -1;
    }
    if (rc == 0 && (st.st_mode & 07777) != kClientSocketMode) {
        char byDescriptor[32];
        snprintf(byDescriptor, sizeof(byDescriptor), "/proc/self/fd/%d", file);
        rc = chmod(byDescriptor, kClientSocketMode);
    }
    int saved = errno;
    close(file);
    errno = saved;
    return rc;
}

} // namespace

/* bind creates the file with the socket's own mode less the umask, so the
 * fchmod before bind keeps it from ever being wider than 0660. The umask is
 * the whole process's, so it is not changed here for another thread to
 * meet; what it took is put back afterwards, on the file itself. */
int open_zv_svc(int *fd, const char *basePath, struct sockaddr_un *addr, int id)
{
    if (fd == nullptr || basePath == nullptr || addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_un local;
    if (!makeAddress(&local, basePath, id)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int sock = socket(AF_UNIX, kSocketType, 0);
    if (sock < 0)
        return -1;
    if (fchmod(sock, kClientSocketMode) != 0)
        goto close_socket;
    if (bind(sock, reinterpret_cast<const struct sockaddr *>(&local), sizeof(local)) != 0)
        goto close_socket;
    if (restoreModeTakenByUmask(local.sun_path) != 0)
        goto unlink_path;

    *addr = local;
    *fd = sock;
    return 0;

unlink_path: {
    int saved = errno;
    unlink(local.sun_path);
    errno = saved;
}
close_socket: {
    int saved = errno;
    close(sock);
    errno = saved;
}
    return -1;
}
