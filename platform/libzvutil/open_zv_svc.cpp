#include <zvutil/zvutil.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Readable and writable by owner and group only. */
constexpr mode_t kClientSocketMode = 0660;
constexpr int kSocketType = SOCK_DGRAM | SOCK_CLOEXEC;

/* The process that claimed an id for itself, and the id; -1: no claim. A
 * child made by fork inherits the parent's values, so it sees that the claim
 * is not its own. */
pid_t claimingPid = -1;
int claimedId = 0;

/* An id above 0 names the one process that claimed it (or, before any
 * claim, whoever uses it); every other process keeps apart by its pid. */
bool ownsPlainName(int id)
{
    if (id <= 0)
        return false;
    return claimingPid == -1 || (claimingPid == getpid() && claimedId == id);
}

/* Ids above 0 belong to one space's init process; 0 and -1 are shared by
 * many processes, so the pid keeps their addresses apart. */
bool makeAddress(struct sockaddr_un *addr, const char *basePath, int id)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    int len = ownsPlainName(id) ? snprintf(addr->sun_path, sizeof(addr->sun_path), "%s%d", basePath, id)
                     : snprintf(addr->sun_path, sizeof(addr->sun_path), "%s%d.%d", basePath, id,
                                static_cast<int>(getpid()));
    return len > 0 && static_cast<size_t>(len) < sizeof(addr->sun_path);
}

/* True when a socket still answers on the address: only ECONNREFUSED says
 * that nobody holds it any more. */
bool socketIsLive(const struct sockaddr_un *addr)
{
    int probe = socket(AF_UNIX, kSocketType, 0);
    if (probe < 0)
        return true;
    int rc;
    do {
        rc = connect(probe, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr));
    } while (rc != 0 && errno == EINTR);
    bool live = rc == 0 || errno != ECONNREFUSED;
    close(probe);
    return live;
}

/* Clears the way for bind: nothing there, or a stale socket file that is
 * removed. A live socket (EADDRINUSE) or any other kind of file (EEXIST,
 * a symbolic link included) is left alone and fails. */
int clearStalePath(const struct sockaddr_un *addr)
{
    struct stat st;
    if (lstat(addr->sun_path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    if (socketIsLive(addr)) {
        errno = EADDRINUSE;
        return -1;
    }
    if (unlink(addr->sun_path) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

} // namespace

/* bind creates the file with the socket's own mode less the umask, so the
 * fchmod before bind keeps it from ever being wider than 0660; the chmod
 * after bind undoes what the umask took away. */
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
    if (clearStalePath(&local) != 0)
        goto close_socket;
    if (bind(sock, reinterpret_cast<const struct sockaddr *>(&local), sizeof(local)) != 0)
        goto close_socket;
    if (chmod(local.sun_path, kClientSocketMode) != 0)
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

void zv_claim_client_id(int id)
{
    claimingPid = getpid();
    claimedId = id;
}
