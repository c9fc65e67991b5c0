/* Destination addresses and the connection step. */
#include "service/transport.h"

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>

/* Writable in place: callers may put another path of up to 107 characters
 * here, or point the variable elsewhere; it is read on each connection step. */
static char zvServiceSocketPath[sizeof(((struct sockaddr_un *)nullptr)->sun_path)] =
    ZV_NS_SVC_DEFAULT_SOCKET;

char *zvServiceSocketName = zvServiceSocketPath;

struct sockaddr_un nsSvcAddr;
struct sockaddr_un nsCreateSvcAddr;
struct sockaddr_un helperSvcAddr;

bool prepareAddress(struct sockaddr_un *addr, const char *path)
{
    /* Checked in full before addr is touched, so a refused name leaves the
     * address in use as it was; an empty path would be the abstract name
     * "\0", which anyone may bind. */
    if (path == nullptr || path[0] == '\0')
        return false;
    if (memchr(path, '\0', sizeof(addr->sun_path)) == nullptr)
        return false;
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    strcpy(addr->sun_path, path);
    return true;
}

unsigned sockaddrLength(const struct sockaddr_un *addr)
{
    return static_cast<unsigned>(offsetof(struct sockaddr_un, sun_path) +
                                 strnlen(addr->sun_path, sizeof(addr->sun_path)) + 1);
}

int connectNamespaceServices(void)
{
    lockClientSocket(&namespaceServiceSocket);
    bool svcOpened = false;
    bool createOpened = false;
    int result = -1;
    if (!openClientSocket(&namespaceServiceSocket, &svcOpened))
        goto unlock;
    /* The create socket's record is touched only while it is not open yet:
     * a create sender waiting for its service holds that lock, and the
     * connection step must not wait behind it. */
    if (namespaceCreateServiceFd == -1) {
        lockClientSocket(&createServiceSocket);
        bool ok = openClientSocket(&createServiceSocket, &createOpened) &&
                  prepareAddress(&nsCreateSvcAddr, ZV_NS_CREATE_SVC_SOCKET);
        unlockClientSocket(&createServiceSocket);
        if (!ok)
            goto close_create_client;
    }
    if (!prepareAddress(&nsSvcAddr, zvServiceSocketName))
        goto close_create_client;
    result = 0;
    goto unlock;

close_create_client:
    if (createOpened) {
        lockClientSocket(&createServiceSocket);
        closeClientSocket(&createServiceSocket);
        unlockClientSocket(&createServiceSocket);
    }
    if (svcOpened)
        closeClientSocket(&namespaceServiceSocket);
unlock:
    unlockClientSocket(&namespaceServiceSocket);
    return result;
}

void resetInheritedClientSockets(void)
{
    lockClientSocket(&namespaceServiceSocket);
    closeInheritedClientSocket(&namespaceServiceSocket);
    lockClientSocket(&createServiceSocket);
    closeInheritedClientSocket(&createServiceSocket);
    unlockClientSocket(&createServiceSocket);
    unlockClientSocket(&namespaceServiceSocket);
}

int open_zenvola_svc(void)
{
    return connectNamespaceServices();
}
