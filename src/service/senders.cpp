/* The send side of every channel, and the named senders with their own
 * preliminary rules. */
#include "service/transport.h"

#include "common/log.h"
#include "common/process_state.h"
#include "common/system_ids.h"
#include "common/test_seams.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <openssl/crypto.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Polled while the create service's socket has not appeared yet. */
constexpr unsigned kCreateSocketPollSeconds = 1;
/* Requests up to this size are scrambled in a copy on the stack. */
constexpr size_t kStackCopyBytes = 64;

int realUid()
{
    return static_cast<int>(getuid());
}

int realGid()
{
    return static_cast<int>(getgid());
}

bool namespacesDisabledInRegion()
{
    return namespaceData != nullptr && namespaceData->namespacesDisabled != 0;
}

/* Never a zeroed (unprepared) or abstract address: anyone may bind those. */
bool destinationPrepared(const struct sockaddr_un *to)
{
    return to != nullptr && to->sun_family == AF_UNIX && to->sun_path[0] != '\0' &&
           memchr(to->sun_path, '\0', sizeof(to->sun_path)) != nullptr;
}

/* Scrambles a private copy: the caller's request stays as it was. */
int scrambleAndSend(const ZvChannel *channel, const struct sockaddr_un *to, const void *bytes,
                    size_t length)
{
    unsigned char local[kStackCopyBytes];
    unsigned char *copy = length <= sizeof(local) ? local
                                                  : static_cast<unsigned char *>(grMalloc(length));
    if (copy == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(copy, bytes, length);
    char *scrambled = xorMsg(reinterpret_cast<char *>(copy), static_cast<int>(length),
                             channel->key, ZV_SCRAMBLE_KEY_LENGTH);
    /* Under a shared lock a peer whose queue stays full must not hold up
     * every process waiting for that lock. */
    ZvDeadline deadline =
        channel->socket->boundedWaits ? deadlineAfterMs(zvReplyBoundMs) : kNoDeadline;
    int rc = sendDatagram(*channel->socket->fd, to, scrambled, length, &deadline);
    int saved = errno;
    /* Scrambling hides nothing from whoever knows the key, and a request
     * may carry authentication data. */
    OPENSSL_cleanse(copy, length);
    secretReleased(ZV_SECRET_SCRAMBLED_REQUEST, copy, length);
    if (copy != local)
        free(copy);
    errno = saved;
    return rc;
}

bool createServiceSocketExists()
{
    return access(ZV_NS_CREATE_SVC_SOCKET, F_OK) == 0;
}

/* The create service's rules; a missing socket file is waited for, or
 * reported as ZV_CREATE_SOCKET_MISSING. */
int sendCreate(const char *caller, int line, const ServiceMsg *request, bool waitForSocket)
{
    const ZvChannel *channel = &createServiceChannel;
    logSendCall(channel, caller, line);
    if (namespacesDisabledInRegion() || namespaceCreateServiceFd == -1)
        return -1;
    if (waitForSocket)
        waitForCreateServiceSocket();
    else if (!createServiceSocketExists())
        return ZV_CREATE_SOCKET_MISSING;
    if (!channelCallerAllowed(channel))
        return -1;
    return channelTransmit(channel, nullptr, request, sizeof(*request));
}

} // namespace

/* Holds only the create-service socket's lock meanwhile (channel.h). */
void waitForCreateServiceSocket(void)
{
    while (!createServiceSocketExists())
        sleep(kCreateSocketPollSeconds);
}

bool callerIdentityAllowed(void)
{
    return isRootOrSystemId(getuid()) && isRootOrSystemId(getgid());
}

void logSendCall(const ZvChannel *channel, const char *caller, int line)
{
    switch (channel->debugRule) {
    case ZV_DEBUG_WHEN_REGION_FLAG:
        prtNsDebugMsg(namespaceData, "%s:%d uid=%d, gid=%d, called from %s:%d.", channel->sendName,
                      __LINE__, realUid(), realGid(), caller, line);
        return;
    case ZV_DEBUG_WHEN_PROCESS_FLAG:
        if (namespaceDebug != 1)
            return;
        break;
    case ZV_DEBUG_ALWAYS:
        break;
    }
    tagLog(channel->logTag, ANDROID_LOG_DEBUG, "%s:%d uid=%d, gid=%d, called from %s:%d.",
           channel->sendName, __LINE__, realUid(), realGid(), caller, line);
}

bool channelCallerAllowed(const ZvChannel *channel)
{
    if (callerIdentityAllowed())
        return true;
    tagLog(channel->logTag, ANDROID_LOG_ERROR,
           "%s:%d Security error, process with uid=%d, gid=%d, trying to send message to %s.",
           channel->sendName, __LINE__, realUid(), realGid(), channel->securityPeer);
    return false;
}

int logSendFailure(const ZvChannel *channel, const char *name)
{
    tagLog(channel->logTag, ANDROID_LOG_ERROR, "%s:%d Error sending %s request - %s.", name,
           __LINE__, channel->requestKind, strerror(errno));
    return -1;
}

namespace {

int transmitAs(const ZvChannel *channel, const char *name, const struct sockaddr_un *to,
               const void *bytes, size_t length)
{
    if (to == nullptr)
        to = channel->destination;
    int rc = -1;
    if (!destinationPrepared(to)) {
        errno = EDESTADDRREQ;
    } else {
        /* Whatever is queued now answers no request of this one. */
        dropStaleReplies(channel);
        rc = scrambleAndSend(channel, to, bytes, length);
    }
    return rc == 0 ? 0 : logSendFailure(channel, name);
}

} // namespace

int channelTransmit(const ZvChannel *channel, const struct sockaddr_un *to, const void *bytes,
                    size_t length)
{
    return transmitAs(channel, channel->sendName, to, bytes, length);
}

int sendNamespaceServiceRequest(const char *name, const ServiceMsg *request)
{
    return transmitAs(&namespaceServiceChannel, name, nullptr, request, sizeof(*request));
}

int sendZVSvcMsg(const char *caller, int line, const ServiceMsg *request)
{
    const ZvChannel *channel = &namespaceServiceChannel;
    logSendCall(channel, caller, line);
    if (namespacesDisabledInRegion() || namespaceServiceFd == -1)
        return -1;
    if (!channelCallerAllowed(channel))
        return -1;
    return channelTransmit(channel, nullptr, request, sizeof(*request));
}

int sendCreateSvcMsg(const char *caller, int line, const ServiceMsg *request)
{
    return sendCreate(caller, line, request, true);
}

int sendCreateSvcMsgIfPresent(const char *caller, int line, const ServiceMsg *request)
{
    return sendCreate(caller, line, request, false);
}
