/*
 * Exchanges single Unix datagrams with a socket path directly, so that a test chooses the bytes
 * sent and sees the reply as it arrived. A socket from rawClient carries both directions: rawSend
 * puts a message on it and rawReceive waits there for one answer. Descriptors that come with an
 * answer pass to the caller, who can end them with closeAll.
 */
#include "raw_socket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libnamespaces.h>
#include <settings.h>
#include <zvutil/zvutil.h>

namespace zvtest {
namespace {
constexpr size_t kMaxFds = 4;
constexpr size_t kHelperPadding = 8;
} // namespace

int rawClient()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Without a bound name the socket would have no address for the peer to reply to.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    /* A bare family asks the kernel for a unique abstract name. */
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(sa_family_t)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool rawSend(int fd, const std::string &path, const void *bytes, size_t length, bool scramble)
{
    // Scrambling works in place, so it is done on a copy and the caller's bytes stay as they were.
    std::vector<char> copy(static_cast<const char *>(bytes),
                           static_cast<const char *>(bytes) + length);
    if (scramble)
        xorMsg(copy.data(), static_cast<int>(copy.size()), ZV_NAMESPACE_SERVICE_KEY,
               ZV_SCRAMBLE_KEY_LENGTH);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte is held back so that the zeroed address keeps its terminator; a longer path is cut.
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ssize_t sent;
    do {
        sent = sendto(fd, copy.data(), copy.size(), 0, reinterpret_cast<sockaddr *>(&address),
                      sizeof(address));
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(length);
}

bool rawSendServiceMsg(int fd, const std::string &path, int32_t code, int32_t arg1,
                       int32_t arg2, int32_t arg3)
{
    ServiceMsg message{code, arg1, arg2, arg3};
    return rawSend(fd, path, &message, sizeof(message));
}

std::vector<uint8_t> helperMsg(int32_t code, const std::string &text)
{
    // Five bytes of text make 21 in all: 8 for code and length, 5 of text and 8 zero bytes. The
    // length field counts the text alone.
    std::vector<uint8_t> bytes(sizeof(int32_t) * 2 + text.size() + kHelperPadding, 0);
    int32_t length = static_cast<int32_t>(text.size());
    memcpy(bytes.data(), &code, sizeof(code));
    memcpy(bytes.data() + sizeof(code), &length, sizeof(length));
    memcpy(bytes.data() + offsetof(HelperMsg, text), text.data(), text.size());
    return bytes;
}

RawReply rawReceive(int fd, int timeoutMs)
{
    RawReply reply;
    pollfd watched{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A timeout and a failed poll both return the reply as it was constructed.
    if (ready <= 0)
        return reply;

    // A datagram longer than this is cut, so the reported length is at most 64.
    unsigned char data[64];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    iovec vector{data, sizeof(data)};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        // Received descriptors are close-on-exec from the start, so programs launched later do not
        // inherit them.
        received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0)
        return reply;
    reply.length = received;
    if (received >= static_cast<ssize_t>(sizeof(int32_t)))
        memcpy(&reply.value, data, sizeof(reply.value));
    // Set when the control data did not fit, as when more than kMaxFds descriptors were sent.
    reply.controlTruncated = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(&message, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the header: with a 16-byte header, 24 means 8 bytes of data, so two
        // descriptors.
        size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received_fd;
            memcpy(&received_fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            reply.fds.push_back(received_fd);
        }
    }
    return reply;
}

void closeAll(const std::vector<int> &fds)
{
    // The numbers stay in the vector after closing, so a second call could close descriptors
    // opened since.
    for (int fd : fds)
        close(fd);
}

} // namespace zvtest
