/* The receive side of every channel: one reply, and the descriptor that may
 * come with it. */
#include "service/transport.h"

#include "common/log.h"
#include "common/process_state.h"
#include "common/syscalls.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Room for more descriptors than a reply may carry, so that a reply with
 * several is seen (and all of them closed) instead of silently cut. */
constexpr size_t kMaxReceivedFds = 8;
/* Control data of one SCM_RIGHTS message carrying one descriptor. */
constexpr size_t kSingleFdControlLength = CMSG_LEN(sizeof(int));

/* The names clients bind: a datagram from one is never a service's reply. */
constexpr const char *kClientBases[] = {ZV_NS_SVC_CLIENT_BASE, ZV_NS_CREATE_SVC_CLIENT_BASE,
                                        ZV_HELPER_CLIENT_BASE};

/* The call's own control buffer, aligned for cmsghdr. */
union ControlBuffer {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int) * kMaxReceivedFds)];
};

struct Reply {
    ssize_t length;
    int32_t value;
    int fds[kMaxReceivedFds];
    size_t fdCount;
    size_t controlLength; /* of the first control message; 0: none */
    bool singleFd;        /* exactly one SCM_RIGHTS message with one descriptor */
    struct sockaddr_un from;
    socklen_t fromLength;
};

void collectDescriptors(struct msghdr *msg, Reply *reply)
{
    size_t messages = 0;
    bool rightsWithOne = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (messages++ == 0)
            reply->controlLength = c->cmsg_len;
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        rightsWithOne = c->cmsg_len == kSingleFdControlLength;
        const unsigned char *data = CMSG_DATA(c);
        for (size_t i = 0; i < count && reply->fdCount < kMaxReceivedFds; ++i)
            memcpy(&reply->fds[reply->fdCount++], data + i * sizeof(int), sizeof(int));
    }
    reply->singleFd = messages == 1 && rightsWithOne && reply->fdCount == 1 &&
                      (msg->msg_flags & MSG_CTRUNC) == 0;
}

void closeDescriptors(Reply *reply)
{
    for (size_t i = 0; i < reply->fdCount; ++i)
        close(reply->fds[i]);
    reply->fdCount = 0;
}

/* One recvmsg; -1 with errno on failure (EAGAIN: nothing queued). */
int receiveOnce(int sock, int flags, Reply *reply)
{
    memset(reply, 0, sizeof(*reply));
    ControlBuffer control;
    memset(&control, 0, sizeof(control));
    struct iovec iov = {&reply->value, sizeof(reply->value)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &reply->from;
    msg.msg_namelen = sizeof(reply->from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    reply->length = ZV_RETRY_EINTR(recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC));
    if (reply->length < 0)
        return -1;
    reply->fromLength = msg.msg_namelen;
    collectDescriptors(&msg, reply);
    return 0;
}

/* The next datagram within the deadline; -1 with errno (ETIMEDOUT once it
 * passed). */
int receiveReply(int sock, Reply *reply, const ZvDeadline *deadline)
{
    /* Unbounded (no shared lock held): one blocking call, as a bare recvmsg
     * would be; the loop below only runs for a non-blocking socket. */
    unsigned rounds = 0;
    int flags = deadlineIsBounded(deadline) ? MSG_DONTWAIT : 0;
    for (;;) {
        if (receiveOnce(sock, flags, reply) == 0)
            return 0;
        if (!wouldBlock(errno))
            return -1;
        if (!waitForSocket(sock, POLLIN, &rounds, deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

/* The sender's path for a message; "(unnamed)" when it has none. */
const char *senderName(const Reply *reply, char (&name)[sizeof(reply->from.sun_path) + 1])
{
    size_t pathOffset = offsetof(struct sockaddr_un, sun_path);
    if (reply->fromLength <= pathOffset || reply->from.sun_path[0] == '\0')
        return "(unnamed)";
    size_t length = reply->fromLength - pathOffset;
    if (length > sizeof(reply->from.sun_path))
        length = sizeof(reply->from.sun_path);
    memcpy(name, reply->from.sun_path, length);
    name[length] = '\0';
    return name;
}

bool fromClient(const Reply *reply)
{
    char name[sizeof(reply->from.sun_path) + 1];
    const char *sender = senderName(reply, name);
    for (const char *base : kClientBases) {
        if (strncmp(sender, base, strlen(base)) == 0)
            return true;
    }
    return false;
}

bool debugOn(const ZvChannel *channel)
{
    switch (channel->debugRule) {
    case ZV_DEBUG_ALWAYS:
        return true;
    case ZV_DEBUG_WHEN_REGION_FLAG:
    case ZV_DEBUG_WHEN_PROCESS_FLAG:
        break;
    }
    return namespaceDebug == 1;
}

/* The next datagram that may be a reply: one from another client's address
 * is dropped, with a warning, and the wait goes on. */
int receiveFromService(const ZvChannel *channel, int sock, Reply *reply,
                       const ZvDeadline *deadline)
{
    for (;;) {
        if (receiveReply(sock, reply, deadline) != 0)
            return -1;
        if (!fromClient(reply))
            return 0;
        closeDescriptors(reply);
        char name[sizeof(reply->from.sun_path) + 1];
        tagLog(channel->logTag, ANDROID_LOG_WARN,
               "%s:%d:%d Dropped a datagram from the client address %s: a client never answers.",
               channel->receiveName, __LINE__, sock, senderName(reply, name));
    }
}

int receiveOn(const ZvChannel *channel, int sock, const char *caller, int line,
              ZvReplyKind expect, const ZvDeadline *deadline)
{
    const char *tag = channel->logTag;
    const char *name = channel->receiveName;
    if (debugOn(channel)) {
        if (channel->receiveDebugNamesCaller)
            tagLog(tag, ANDROID_LOG_DEBUG, "%s:%d:%d, called from %s:%d.", name, __LINE__, sock,
                   caller, line);
        else
            tagLog(tag, ANDROID_LOG_DEBUG, "%s:%d:%d", name, __LINE__, sock);
    }
    Reply reply;
    if (receiveFromService(channel, sock, &reply, deadline) != 0) {
        if (errno == ETIMEDOUT)
            tagLog(tag, ANDROID_LOG_ERROR,
                   "%s:%d:%d Error receiving namespaceService message - no reply from the %s to %s "
                   "within %d ms.",
                   name, __LINE__, sock, channel->securityPeer, caller, zvReplyBoundMs);
        else
            tagLog(tag, ANDROID_LOG_ERROR, "%s:%d:%d Error receiving namespaceService message - %s.",
                   name, __LINE__, sock, strerror(errno));
        return -1;
    }
    if (reply.length == 0) {
        closeDescriptors(&reply);
        tagLog(tag, ANDROID_LOG_ERROR, "%s:%d:%d Connection closed by server.", name, __LINE__,
               sock);
        return -1;
    }
    if (reply.length < static_cast<ssize_t>(sizeof(reply.value))) {
        closeDescriptors(&reply);
        tagLog(tag, ANDROID_LOG_ERROR,
               "%s:%d:%d Error receiving namespaceService message - reply of %d bytes is too short.",
               name, __LINE__, sock, static_cast<int>(reply.length));
        return -1;
    }
    int value = reply.value;
    if (value == SVC_FD_FOLLOWS && expect != ZV_REPLY_PLAIN) {
        if (channel->warnControlLength && reply.controlLength != kSingleFdControlLength)
            tagLog(tag, ANDROID_LOG_WARN, "%s:%d Receive fd invalid length. Expected: %d, got: %zu",
                   name, __LINE__, static_cast<int>(kSingleFdControlLength), reply.controlLength);
        if (!reply.singleFd) {
            closeDescriptors(&reply);
            tagLog(tag, ANDROID_LOG_ERROR,
                   "%s:%d:%d Error receiving namespaceService message - no valid descriptor came "
                   "with the reply.",
                   name, __LINE__, sock);
            return -1;
        }
        value = reply.fds[0];
    } else {
        /* A descriptor where none is expected is never handed on. */
        if (reply.fdCount > 0) {
            closeDescriptors(&reply);
            tagLog(tag, ANDROID_LOG_WARN, "%s:%d:%d Closed descriptor that came with reply %d.",
                   name, __LINE__, sock, value);
        }
        if (value == SVC_FD_FOLLOWS) {
            tagLog(tag, ANDROID_LOG_ERROR,
                   "%s:%d:%d Error receiving namespaceService message - reply %d to %s, which "
                   "expects no descriptor.",
                   name, __LINE__, sock, value, caller);
            return -1;
        }
        if (expect == ZV_REPLY_DESCRIPTOR) {
            tagLog(tag, ANDROID_LOG_ERROR,
                   "%s:%d:%d Error receiving namespaceService message - reply %d carries no "
                   "descriptor.",
                   name, __LINE__, sock, value);
            return -1;
        }
    }
    if (debugOn(channel))
        tagLog(tag, ANDROID_LOG_DEBUG, "%s:%d:%d returning value=%d.", name, __LINE__, sock, value);
    return value;
}

/* The replies of both services carry the same names; the socket only
 * chooses whose record reads them. */
const ZvChannel *channelOfSocket(int sock)
{
    if (sock != -1 && sock == namespaceCreateServiceFd)
        return &createServiceChannel;
    return &namespaceServiceChannel;
}

ZvDeadline replyDeadline(const ZvChannel *channel)
{
    return channel->socket->boundedWaits ? deadlineAfterMs(zvReplyBoundMs) : kNoDeadline;
}

} // namespace

void dropStaleReplies(const ZvChannel *channel)
{
    int sock = *channel->socket->fd;
    if (sock < 0)
        return;
    Reply reply;
    while (receiveOnce(sock, MSG_DONTWAIT, &reply) == 0) {
        closeDescriptors(&reply);
        char name[sizeof(reply.from.sun_path) + 1];
        tagLog(channel->logTag, ANDROID_LOG_WARN, "%s:%d:%d Dropped a stale reply %d from %s.",
               channel->receiveName, __LINE__, sock,
               reply.length >= static_cast<ssize_t>(sizeof(reply.value)) ? reply.value : -1,
               senderName(&reply, name));
    }
}

int channelReceive(const ZvChannel *channel, const char *caller, int line, ZvReplyKind expect)
{
    ZvDeadline deadline = replyDeadline(channel);
    return receiveOn(channel, *channel->socket->fd, caller, line, expect, &deadline);
}

int recv_zvService_common(const char *caller, int line, int sock)
{
    const ZvChannel *channel = channelOfSocket(sock);
    ZvDeadline deadline = replyDeadline(channel);
    return receiveOn(channel, sock, caller, line, ZV_REPLY_ANY, &deadline);
}
