/* The client sockets, their locks, and the channel records. */
#include "service/transport.h"

#include "common/log.h"
#include "common/process_state.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <sys/socket.h>
#include <unistd.h>

/* Client sockets (close-on-exec), kept for the life of the process; replies of
 * the namespace service and of every init service arrive on the first. */
int namespaceServiceFd = -1;
int namespaceCreateServiceFd = -1;
int namespaceSvcFd = -1;

ZvClientSocket namespaceServiceSocket = {&namespaceServiceFd, -1, ZV_NS_SVC_CLIENT_BASE, true, {}, {}};
ZvClientSocket createServiceSocket = {&namespaceCreateServiceFd, -1, ZV_NS_CREATE_SVC_CLIENT_BASE,
                                      true, {}, {}};
ZvClientSocket storageHelperSocket = {&namespaceSvcFd, -1, ZV_HELPER_CLIENT_BASE, false, {}, {}};

const ZvChannel namespaceServiceChannel = {
    &namespaceServiceSocket, &nsSvcAddr, ZV_NAMESPACE_SERVICE_KEY, ZV_NS_LOG_TAG,
    "sendZVSvcMsg", "recv_zvService_common", "namespace service", "namespace service",
    ZV_DEBUG_WHEN_PROCESS_FLAG, true, false,
};

const ZvChannel createServiceChannel = {
    &createServiceSocket, &nsCreateSvcAddr, ZV_INIT_SERVICE_KEY, ZV_NS_LOG_TAG,
    "sendCreateSvcMsg", "recv_zvService_common", "create service", "namespace create service",
    ZV_DEBUG_WHEN_PROCESS_FLAG, true, false,
};

/* Same socket (and lock) as the namespace service: the replies come there. */
const ZvChannel initServiceChannel = {
    &namespaceServiceSocket, nullptr, ZV_INIT_SERVICE_KEY, ZV_NS_LOG_TAG,
    "sendInitSvcMsg", "recv_zvService_common", "init service", "namespace init service",
    ZV_DEBUG_WHEN_REGION_FLAG, true, false,
};

/* Its messages name the namespace sender, as its peer's logs expect. */
const ZvChannel storageHelperChannel = {
    &storageHelperSocket, &helperSvcAddr, ZV_NAMESPACE_SERVICE_KEY, ZV_HELPER_LOG_TAG,
    "sendZVSvcMsg", "recv_zvService", "namespace service", "namespace service",
    ZV_DEBUG_ALWAYS, false, true,
};

namespace {

ZvClientSocket *const kSockets[] = {&namespaceServiceSocket, &createServiceSocket,
                                    &storageHelperSocket};

pthread_once_t socketLocksOnce = PTHREAD_ONCE_INIT;

/* Recursive: an exchange may need the region first, which is an exchange of
 * its own on the same thread. */
void initSocketLocks(void)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    for (ZvClientSocket *socket : kSockets)
        pthread_mutex_init(&socket->lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

/* The child has one thread; a lock some other thread of the parent held at
 * the fork would never be released there. */
void setUpSocketLocks(void)
{
    initSocketLocks();
    pthread_atfork(nullptr, nullptr, initSocketLocks);
}

} // namespace

void lockClientSocket(ZvClientSocket *socket)
{
    pthread_once(&socketLocksOnce, setUpSocketLocks);
    pthread_mutex_lock(&socket->lock);
}

void unlockClientSocket(ZvClientSocket *socket)
{
    pthread_mutex_unlock(&socket->lock);
}

bool openClientSocket(ZvClientSocket *socket, bool *openedNow)
{
    *openedNow = false;
    if (*socket->fd != -1)
        return true;
    int sock = -1;
    if (open_zv_svc(&sock, socket->basePath, &socket->clientAddr,
                    socket->useSpaceId ? spaceId : -1) == -1)
        return false;
    *socket->fd = sock;
    socket->owner = getpid();
    *openedNow = true;
    return true;
}

void closeClientSocket(ZvClientSocket *socket)
{
    if (*socket->fd >= 0)
        close(*socket->fd);
    *socket->fd = -1;
    socket->owner = -1;
}

void closeInheritedClientSocket(ZvClientSocket *socket)
{
    if (*socket->fd != -1 && socket->owner != getpid())
        closeClientSocket(socket);
}

int channelExchange(const ZvChannel *channel, ZvSender send, const char *caller, int line,
                    const void *request, bool descriptorRequest, int *reply)
{
    lockClientSocket(channel->socket);
    *reply = -1;
    int sent = send(caller, line, request);
    if (sent == 0)
        *reply = channelReceive(channel, caller, line, descriptorRequest);
    unlockClientSocket(channel->socket);
    return sent;
}
