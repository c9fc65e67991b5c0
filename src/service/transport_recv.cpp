#include "service/transport.h"

#include "namespaces/namespace_data.h"
#include "namespaces/ns_log.h"
#include "service/transport_io.h"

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
    bool singleFd; /* exactly one SCM_RIGHTS message with one descriptor */
};

void collectDescriptors(struct msghdr *msg, Reply *reply)
{
    size_t messages = 0;
    bool rightsWithOne = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        ++messages;
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        rightsWithOne = c->cmsg_len == CMSG_LEN(sizeof(int));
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

/* recvmsg of one reply; -1 with errno on failure. */
int receiveReply(int sock, Reply *reply)
{
    memset(reply, 0, sizeof(*reply));
    ControlBuffer control;
    memset(&control, 0, sizeof(control));
    struct iovec iov = {&reply->value, sizeof(reply->value)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    unsigned rounds = 0;
    for (;;) {
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof(control.bytes);
        msg.msg_flags = 0;
        reply->length = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (reply->length >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        waitForSocket(sock, POLLIN, &rounds);
    }
    collectDescriptors(&msg, reply);
    return 0;
}

int receive(const char *caller, int line, int sock, bool descriptorRequest)
{
    if (namespaceDebug == 1)
        nsLogD("%s:%d:%d, called from %s:%d.", "recv_zvService_common", __LINE__, sock, caller, line);
    Reply reply;
    if (receiveReply(sock, &reply) != 0) {
        nsLogE("%s:%d:%d Error receiving namespaceService message - %s.", "recv_zvService_common",
               __LINE__, sock, strerror(errno));
        return -1;
    }
    if (reply.length == 0) {
        closeDescriptors(&reply);
        nsLogE("%s:%d:%d Connection closed by server.", "recv_zvService_common", __LINE__, sock);
        return -1;
    }
    if (reply.length < static_cast<ssize_t>(sizeof(reply.value))) {
        closeDescriptors(&reply);
        nsLogE("%s:%d:%d Error receiving namespaceService message - reply of %d bytes is too short.",
               "recv_zvService_common", __LINE__, sock, static_cast<int>(reply.length));
        return -1;
    }
    int value = reply.value;
    if (value == SVC_FD_FOLLOWS) {
        if (!reply.singleFd) {
            closeDescriptors(&reply);
            nsLogE("%s:%d:%d Error receiving namespaceService message - no valid descriptor came "
                   "with the reply.",
                   "recv_zvService_common", __LINE__, sock);
            return -1;
        }
        value = reply.fds[0];
    } else {
        if (reply.fdCount > 0) {
            closeDescriptors(&reply);
            nsLogW("%s:%d:%d Closed descriptor that came with reply %d.", "recv_zvService_common",
                   __LINE__, sock, value);
        }
        if (descriptorRequest) {
            nsLogE("%s:%d:%d Error receiving namespaceService message - reply %d carries no "
                   "descriptor.",
                   "recv_zvService_common", __LINE__, sock, value);
            return -1;
        }
    }
    if (namespaceDebug == 1)
        nsLogD("%s:%d:%d returning value=%d.", "recv_zvService_common", __LINE__, sock, value);
    return value;
}

} // namespace

int recv_zvService_common(const char *caller, int line, int sock)
{
    return receive(caller, line, sock, false);
}

int recvServiceDescriptor(const char *caller, int line, int sock)
{
    return receive(caller, line, sock, true);
}
