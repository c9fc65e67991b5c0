#include "service/client_ids.h"

#include "common/process_identity.h"
#include "common/process_state.h"
#include "common/syscalls.h"

#include <libnamespaces.h>

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* A pid never reaches this (the kernel's largest pid limit), so the
 * alternatives of one process never meet another process's ids. */
constexpr int kPidRange = 4194304;
/* Processes of different spaces may have the same pid in their own pid
 * namespaces while they share the socket folder: one alternative for each
 * space and a few more. */
constexpr int kAlternatives = ZV_NAMESPACE_TABLES + 4;

/* From the pid this process's /proc shows: for a child started into a
 * space's pid namespace that still sees its parent's /proc, its pid there,
 * which no other process has. */
int ownId()
{
    return ZV_OWN_CLIENT_ID_TOP - static_cast<int>(identityPid(processLockIdentity())) + 1;
}

bool answers(const char *path)
{
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
    int rc = ZV_RETRY_EINTR(connect(probe, reinterpret_cast<const struct sockaddr *>(&addr),
                                    sizeof(addr)));
    /* Only a refused connect proves that nobody holds the name. */
    bool live = rc == 0 || errno != ECONNREFUSED;
    close(probe);
    return live;
}

} // namespace

int firstClientId(bool useSpaceId)
{
    if (!useSpaceId)
        return ZV_HELPER_CLIENT_ID;
    if (spaceIdPid == static_cast<int>(getpid()))
        return spaceId;
    return ownId();
}

bool nextClientId(bool useSpaceId, int *id)
{
    if (!useSpaceId)
        return false;
    int first = ownId();
    /* The id set by setSpaceId is taken: fall back on this process's own. */
    if (*id > ZV_OWN_CLIENT_ID_TOP) {
        *id = first;
        return true;
    }
    int tried = (first - *id) / kPidRange;
    if (tried + 1 >= kAlternatives)
        return false;
    *id = first - (tried + 1) * kPidRange;
    return true;
}

bool formatClientPath(char (&path)[sizeof(((struct sockaddr_un *)nullptr)->sun_path)],
                      const char *basePath, int id)
{
    int n = snprintf(path, sizeof(path), "%s%d", basePath, id);
    return n > 0 && static_cast<size_t>(n) < sizeof(path);
}

bool clearClientPath(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode) || answers(path))
        return false;
    return unlink(path) == 0 || errno == ENOENT;
}
