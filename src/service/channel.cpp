/* The client sockets, their locks, and the channel records. */
#include "service/client_ids.h"
#include "service/transport.h"

#include "common/log.h"
#include "common/process_state.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Client sockets (close-on-exec), kept for the life of the process; replies of
 * the namespace service and of every init service arrive on the first. */
int namespaceServiceFd = -1;
int namespaceCreateServiceFd = -1;
int namespaceSvcFd = -1;

ZvClientSocket namespaceServiceSocket = {&namespaceServiceFd, -1, ZV_NS_SVC_CLIENT_BASE, true, {},
                                         {}, false, {}};
ZvClientSocket createServiceSocket = {&namespaceCreateServiceFd, -1, ZV_NS_CREATE_SVC_CLIENT_BASE,
                                      true, {}, {}, false, {}};
ZvClientSocket storageHelperSocket = {&namespaceSvcFd, -1, ZV_HELPER_CLIENT_BASE, false, {}, {},
                                      false, {}};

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

/* open_zv_svc under the first free name of this process's ids. */
bool openWithOwnId(ZvClientSocket *socket, int *sock)
{
    int id = firstClientId(socket->useSpaceId);
    do {
        char path[sizeof(socket->boundPath)];
        if (!formatClientPath(path, socket->basePath, id))
            return false;
        if (clearClientPath(path) &&
            open_zv_svc(sock, socket->basePath, &socket->clientAddr, id) != -1) {
            memcpy(socket->boundPath, path, sizeof(path));
            return true;
        }
    } while (nextClientId(socket->useSpaceId, &id));
    return false;
}

} // namespace

void lockClientSocket(ZvClientSocket *socket)
{
    pthread_once(&socketLocksOnce, setUpSocketLocks);
    pthread_mutex_lock(&socket->lock);
}

bool lockClientSocketWithin(ZvClientSocket *socket)
{
    pthread_once(&socketLocksOnce, setUpSocketLocks);
    ZvDeadline deadline = deadlineAfterMs(zvReplyBoundMs);
    ZvBackoff backoff;
    backoffInit(&backoff);
    for (;;) {
        if (pthread_mutex_trylock(&socket->lock) == 0)
            return true;
        if (deadlinePassed(&deadline))
            return false;
        backoffPause(&backoff, &deadline);
    }
}

void unlockClientSocket(ZvClientSocket *socket)
{
    pthread_mutex_unlock(&socket->lock);
}

bool openClientSocket(ZvClientSocket *socket, bool *openedNow)
{
    *openedNow = false;
    if (*socket->fd != -1 && socket->owner == getpid())
        return true;
    closeInheritedClientSocket(socket);
    int sock = -1;
    if (!openWithOwnId(socket, &sock))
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
    socket->boundPath[0] = '\0';
}

void closeInheritedClientSocket(ZvClientSocket *socket)
{
    if (*socket->fd != -1 && socket->owner != getpid()) {
        /* The name is the parent's: it stays. */
        socket->boundPath[0] = '\0';
        closeClientSocket(socket);
    }
}

bool ownClientSocket(ZvClientSocket *socket)
{
    if (*socket->fd == -1)
        return false;
    /* The helper's name is fixed: no other process can bind it while the
     * one that did lives, so a child goes on with the socket it inherited. */
    if (socket->owner == getpid() || !socket->useSpaceId)
        return true;
    bool openedNow = false;
    return openClientSocket(socket, &openedNow);
}

bool beginExchange(const ZvChannel *channel, const char *caller, ZvBound bound,
                   ZvExchangeScope *scope)
{
    ZvClientSocket *socket = channel->socket;
    scope->socket = socket;
    if (bound == ZV_BOUNDED) {
        if (!lockClientSocketWithin(socket)) {
            tagLog(channel->logTag, ANDROID_LOG_ERROR,
                   "%s:%d Error waiting for the %s client socket - %s.", caller, __LINE__,
                   channel->securityPeer, strerror(ETIMEDOUT));
            return false;
        }
    } else {
        lockClientSocket(socket);
    }
    /* A socket that is not open stays so: the sender refuses as it would.
     * One whose replacement cannot be opened is closed, and the senders
     * refuse a closed socket without a word: said here. */
    if (*socket->fd != -1 && !ownClientSocket(socket))
        tagLog(channel->logTag, ANDROID_LOG_ERROR, "%s:%d Error accessing %s.", caller, __LINE__,
               channel->securityPeer);
    scope->wasBounded = socket->boundedWaits;
    socket->boundedWaits = bound == ZV_BOUNDED;
    return true;
}

void boundWaits(ZvExchangeScope *scope, ZvBound bound)
{
    scope->socket->boundedWaits = bound == ZV_BOUNDED;
}

void endExchange(ZvExchangeScope *scope)
{
    scope->socket->boundedWaits = scope->wasBounded;
    unlockClientSocket(scope->socket);
}

int channelExchange(const ZvChannel *channel, ZvSender send, const char *caller, int line,
                    const void *request, ZvReplyKind expect, ZvBound bound, int *reply)
{
    *reply = -1;
    ZvExchangeScope scope;
    if (!beginExchange(channel, caller, bound, &scope))
        return -1;
    int sent = send(caller, line, request);
    if (sent == 0)
        *reply = channelReceive(channel, caller, line, expect);
    endExchange(&scope);
    return sent;
}
