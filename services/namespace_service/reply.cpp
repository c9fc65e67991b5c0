#include "service.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android/log.h>
#include <libnamespaces.h>

namespace zvsvc {
namespace {

constexpr size_t kShortReplyLength = 2;
constexpr size_t kMaxReplyFds = 2;

int regionFor(int32_t code, const Regions &regions)
{
    return code == ZV_REQ_PID_TABLE_FD ? regions.pidTableFd : regions.namespaceDataFd;
}

size_t payloadLength(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::Short:
        return kShortReplyLength;
    case ReplyKind::Empty:
        return 0;
    default:
        return sizeof(int32_t);
    }
}

/* The descriptors that go with a reply of this kind; returns their count. */
size_t descriptorsFor(ReplyKind kind, int32_t code, const Regions &regions, int *fds)
{
    switch (kind) {
    case ReplyKind::ValueWithFd:
    case ReplyKind::RegionFd:
        fds[0] = regionFor(code, regions);
        return 1;
    case ReplyKind::TwoFd:
        fds[0] = regions.namespaceDataFd;
        fds[1] = regions.pidTableFd;
        return 2;
    default:
        return 0;
    }
}

/* A region of its own for this one reply (a client must refuse a short one). */
int sizedRegion(int32_t bytes)
{
    int fd = memfd_create("zv-sized-region", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, bytes) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "cannot create a region of %d bytes: %s",
                            bytes, strerror(errno));
    return fd;
}

} // namespace

void sendReply(int socketFd, const Datagram &request, int32_t code, const ReplyChoice &choice,
               const Regions &regions)
{
    if (choice.kind == ReplyKind::None)
        return;
    if (request.fromLength <= offsetof(sockaddr_un, sun_path)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "request code=%d from pid=%d has no return address", code,
                            request.sender.pid);
        return;
    }
    int32_t value = choice.value;
    int ownFd = -1;
    if (choice.kind == ReplyKind::SizedRegion) {
        value = SVC_FD_FOLLOWS;
        ownFd = sizedRegion(choice.value);
        if (ownFd < 0)
            return;
    }
    iovec vector{&value, payloadLength(choice.kind)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxReplyFds * sizeof(int))] = {};
    int fds[kMaxReplyFds];
    size_t fdCount = descriptorsFor(choice.kind, code, regions, fds);
    if (ownFd >= 0)
        fds[fdCount++] = ownFd;

    msghdr message{};
    message.msg_name = const_cast<sockaddr_un *>(&request.from);
    message.msg_namelen = request.fromLength;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (fdCount > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fdCount * sizeof(int));
        cmsghdr *cmsg = CMSG_FIRSTHDR(&message);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
        memcpy(CMSG_DATA(cmsg), fds, fdCount * sizeof(int));
    }
    /* Never block on a client that does not read its replies. */
    ssize_t sent;
    int copies = choice.kind == ReplyKind::Twice ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) {
        do {
            sent = sendmsg(socketFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0)
            break;
    }
    if (ownFd >= 0)
        close(ownFd);
    if (sent < 0)
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "reply to pid=%d failed: %s",
                            request.sender.pid, strerror(errno));
}

} // namespace zvsvc
