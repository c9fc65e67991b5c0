#include "stand_in.h"

#include <errno.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android/log.h>

namespace zvsvc {
namespace {

/* Clients run as root or as the system user (uid/gid 1000): the system
 * user owns the socket file so that both may write to it. */
constexpr uid_t kSocketOwner = 1000;
constexpr gid_t kSocketGroup = 1000;
constexpr mode_t kSocketMode = 0660;

int logError(const char *what, const char *path)
{
    int saved = errno;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s %s: %s", what, path, strerror(saved));
    errno = saved;
    return -1;
}

sockaddr_un addressOf(const char *path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    return address;
}

/* A socket file left by a service that died may go; one that a live
 * socket still holds, or anything that is not a socket, stays. */
int removeStaleSocket(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : logError("cannot inspect", path);
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return logError("refusing to replace non-socket", path);
    }
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return logError("cannot create a probe socket for", path);
    sockaddr_un address = addressOf(path);
    int connected = connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    int connectError = errno;
    close(probe);
    if (connected == 0) {
        errno = EADDRINUSE;
        return logError("another service is listening on", path);
    }
    if (connectError != ECONNREFUSED) {
        errno = connectError;
        return logError("cannot probe", path);
    }
    if (unlink(path) != 0 && errno != ENOENT)
        return logError("cannot remove the stale socket", path);
    return 0;
}

/* bind makes the socket file with this thread's file-system ids as its
 * owner and group, and the socket's own mode less the umask: so the file
 * gets its owner and mode as it is made, and nothing is done by name
 * afterwards in a directory that someone else may own. The service is one
 * thread, so the umask it clears for the call is seen by nobody else. */
int bindAsSocketOwner(int fd, const sockaddr_un &address)
{
    if (fchmod(fd, kSocketMode) != 0)
        return -1;
    const uid_t oldUid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    const gid_t oldGid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    setfsgid(kSocketGroup);
    setfsuid(kSocketOwner);
    int bound = -1;
    if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != kSocketGroup ||
        static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != kSocketOwner) {
        errno = EPERM;
    } else {
        mode_t oldMask = umask(0);
        bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
        umask(oldMask);
    }
    int saved = errno;
    setfsuid(oldUid);
    setfsgid(oldGid);
    errno = saved;
    return bound;
}

} // namespace

int openServiceSocket(const char *path)
{
    if (removeStaleSocket(path) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return logError("cannot create the socket for", path);
    int on = 1;
    /* Datagram sockets have no peer credentials; with SO_PASSCRED every
     * datagram carries its sender's. */
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        logError("cannot enable credentials on", path);
        goto close_socket;
    }
    if (bindAsSocketOwner(fd, addressOf(path)) != 0) {
        logError("cannot bind", path);
        goto close_socket;
    }
    return fd;

close_socket:
    close(fd);
    return -1;
}

} // namespace zvsvc
