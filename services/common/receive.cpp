#include "stand_in.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android/log.h>

namespace zvsvc {
namespace {

/* Room for the credentials and for a few descriptors that a client might
 * push at us (closed at once). */
constexpr size_t kMaxStrayFds = 8;
constexpr size_t kControlSize =
    CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(kMaxStrayFds * sizeof(int));

void closeStrayDescriptors(const cmsghdr *cmsg)
{
    size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char *data = CMSG_DATA(cmsg);
    for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, data + i * sizeof(int), sizeof(fd));
        close(fd);
    }
}

void readControl(msghdr *message, Sender *sender)
{
    sender->known = false;
    for (cmsghdr *cmsg = CMSG_FIRSTHDR(message); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(message, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET)
            continue;
        if (cmsg->cmsg_type == SCM_RIGHTS) {
            closeStrayDescriptors(cmsg);
        } else if (cmsg->cmsg_type == SCM_CREDENTIALS &&
                   cmsg->cmsg_len == CMSG_LEN(sizeof(struct ucred))) {
            struct ucred credentials;
            memcpy(&credentials, CMSG_DATA(cmsg), sizeof(credentials));
            sender->known = true;
            sender->pid = credentials.pid;
            sender->uid = credentials.uid;
            sender->gid = credentials.gid;
        }
    }
    /* Credentials cut short cannot be trusted. */
    if (message->msg_flags & MSG_CTRUNC)
        sender->known = false;
}

} // namespace

int receiveDatagram(int socketFd, uint8_t *buffer, size_t size, Datagram *datagram)
{
    alignas(cmsghdr) unsigned char control[kControlSize];
    iovec vector{buffer, size};
    msghdr message{};
    message.msg_name = &datagram->from;
    message.msg_namelen = sizeof(datagram->from);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    ssize_t received = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "receive failed: %s", strerror(errno));
        return -1;
    }
    datagram->data = buffer;
    datagram->length = static_cast<size_t>(received);
    datagram->truncated = (message.msg_flags & MSG_TRUNC) != 0;
    datagram->fromLength = message.msg_namelen;
    readControl(&message, &datagram->sender);
    return 1;
}

} // namespace zvsvc
