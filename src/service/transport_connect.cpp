#include "service/transport.h"

#include "namespaces/namespace_data.h"

#include <zvutil/zvutil.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Writable in place: callers may put another path of up to 107 characters
 * here, or point the variable elsewhere; it is read on each connection step. */
static char zvServiceSocketPath[sizeof(((struct sockaddr_un *)nullptr)->sun_path)] =
    ZV_NS_SVC_DEFAULT_SOCKET;

/* Client sockets (close-on-exec), kept for the life of the process; replies of
 * the namespace service and of every init service arrive on the first. */
int namespaceServiceFd = -1;
int namespaceCreateServiceFd = -1;
char *zvServiceSocketName = zvServiceSocketPath;

struct sockaddr_un nsSvcAddr;
struct sockaddr_un nsCreateSvcAddr;

namespace {

/* Storage handed to open_zv_svc; never read here. */
struct sockaddr_un nsSvcClientAddr;
struct sockaddr_un nsCreateSvcClientAddr;

/* Pid of the process that opened each client socket, so a child knows what
 * it inherited. */
pid_t nsSvcClientPid = -1;
pid_t nsCreateSvcClientPid = -1;

/* A path that does not fit is refused rather than cut to another path. */
bool prepareAddress(struct sockaddr_un *addr, const char *path)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path == nullptr || strlen(path) >= sizeof(addr->sun_path))
        return false;
    strcpy(addr->sun_path, path);
    return true;
}

bool openClient(int *fd, pid_t *owner, const char *basePath, struct sockaddr_un *storage,
                bool *openedNow)
{
    *openedNow = false;
    if (*fd != -1)
        return true;
    int sock = -1;
    if (open_zv_svc(&sock, basePath, storage, spaceId) == -1)
        return false;
    *fd = sock;
    *owner = getpid();
    *openedNow = true;
    return true;
}

void closeClient(int *fd, pid_t *owner)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
    *owner = -1;
}

} // namespace

int connectNamespaceServices(void)
{
    bool svcOpened = false;
    bool createOpened = false;
    if (!openClient(&namespaceServiceFd, &nsSvcClientPid, ZV_NS_SVC_CLIENT_BASE, &nsSvcClientAddr,
                    &svcOpened))
        return -1;
    if (!openClient(&namespaceCreateServiceFd, &nsCreateSvcClientPid, ZV_NS_CREATE_SVC_CLIENT_BASE,
                    &nsCreateSvcClientAddr, &createOpened))
        goto close_service_client;
    if (!prepareAddress(&nsSvcAddr, zvServiceSocketName))
        goto close_create_client;
    if (!prepareAddress(&nsCreateSvcAddr, ZV_NS_CREATE_SVC_SOCKET))
        goto close_create_client;
    return 0;

close_create_client:
    if (createOpened)
        closeClient(&namespaceCreateServiceFd, &nsCreateSvcClientPid);
close_service_client:
    if (svcOpened)
        closeClient(&namespaceServiceFd, &nsSvcClientPid);
    return -1;
}

void resetInheritedClientSockets(void)
{
    pid_t self = getpid();
    if (namespaceServiceFd != -1 && nsSvcClientPid != self)
        closeClient(&namespaceServiceFd, &nsSvcClientPid);
    if (namespaceCreateServiceFd != -1 && nsCreateSvcClientPid != self)
        closeClient(&namespaceCreateServiceFd, &nsCreateSvcClientPid);
}

int open_zenvola_svc(void)
{
    lockServiceExchange();
    int result = connectNamespaceServices();
    unlockServiceExchange();
    return result;
}
