/*
 * Interposed entry points of the service exchanges: sendmsg, recvmsg,
 * poll, socket, bind, connect and mmap ask the fault layer
 * (tests/ecryptfs/fault_layer.h) before the real call; with no fault armed
 * they are the real calls.
 *
 * What the details name, so that a sweep can tell which exchange a fault
 * hit:
 *   - sendmsg: the destination and the request's head, unscrambled with
 *     the key its service uses ("zvService code=-6",
 *     "initSvc2 code=-15 part=3");
 *   - recvmsg: the last request the library sent from that socket and
 *     which reply to it this is, with "[fd]" when descriptors come with it
 *     ("zvService code=-2 reply #1 [fd]");
 *   - socket, bind, connect: the family or path, and "(utility library)"
 *     for the calls open_zv_svc makes.
 *
 * A failed recvmsg takes the datagram it would have received: the reply is
 * lost, as when the kernel fails a receive half-way. Only receives that
 * find a datagram count (and can fail); a non-blocking one on an empty
 * queue is the library's poll loop asking, which the kernel answers with
 * EAGAIN alone.
 */
#include "fault_layer.h"

#include <settings.h>

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace ecrtest {
namespace {

constexpr const char kSocketDir[] = "/dev/socket/zv/";
constexpr const char kNamespaceService[] = "zvService";
/* Room for the head of any request and any control data of a reply. */
constexpr size_t kHeadBytes = 20;
constexpr size_t kControlBytes = 256;
constexpr size_t kServiceMsgBytes = 16;
constexpr size_t kInitCmdHeader = 24;

template <typename Function> Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Sendmsg = ssize_t (*)(int, const struct msghdr *, int);
using Recvmsg = ssize_t (*)(int, struct msghdr *, int);

Sendmsg realSendmsg()
{
    static Sendmsg function = real<Sendmsg>("sendmsg");
    return function;
}

Recvmsg realRecvmsg()
{
    static Recvmsg function = real<Recvmsg>("recvmsg");
    return function;
}

/* Per library socket: the last request sent from it and the replies
 * received since. */
struct Exchange {
    std::string request;
    int replies = 0;
};
std::mutex gExchangesLock;
std::map<int, Exchange> gExchanges;

std::string shortPath(const char *path)
{
    size_t dir = strlen(kSocketDir);
    return strncmp(path, kSocketDir, dir) == 0 ? path + dir : path;
}

/* The destination and the head of the request, unscrambled. */
std::string requestDetail(const struct msghdr *msg)
{
    std::string to = "?";
    const char *key = ZV_INIT_SERVICE_KEY;
    if (msg->msg_name != nullptr) {
        const auto *addr = static_cast<const struct sockaddr_un *>(msg->msg_name);
        to = shortPath(addr->sun_path);
        if (to == kNamespaceService)
            key = ZV_NAMESPACE_SERVICE_KEY;
    }
    uint8_t head[kHeadBytes] = {};
    size_t length = 0;
    for (size_t i = 0; i < msg->msg_iovlen && length < sizeof(head); ++i) {
        size_t take = msg->msg_iov[i].iov_len;
        if (take > sizeof(head) - length)
            take = sizeof(head) - length;
        memcpy(head + length, msg->msg_iov[i].iov_base, take);
        length += take;
    }
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i)
        total += msg->msg_iov[i].iov_len;
    for (size_t i = 0; i < length; ++i)
        head[i] ^= static_cast<uint8_t>(key[i % ZV_SCRAMBLE_KEY_LENGTH]);
    int32_t words[5] = {};
    memcpy(words, head, sizeof(words));
    std::string detail = to + " code=" + std::to_string(words[0]);
    /* An InitCmd carries its part; a ServiceMsg or HelperMsg does not. */
    if (total >= kInitCmdHeader && to != kNamespaceService)
        detail += " part=" + std::to_string(words[3]);
    else if (total != kServiceMsgBytes && to == kNamespaceService)
        detail += " text";
    return detail;
}

void closeRights(struct msghdr *msg)
{
    if (msg->msg_control == nullptr)
        return;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
            close(fd);
        }
    }
}

/* One recvmsg into a scratch buffer of the next datagram (MSG_PEEK:
 * without taking it), the descriptors that come with it closed; whether
 * there was one, and whether descriptors came with it. */
bool scratchReceive(int fd, int flags, bool *withRights)
{
    char bytes[kHeadBytes];
    struct iovec iov = {bytes, sizeof(bytes)};
    union {
        struct cmsghdr align;
        char bytes[kControlBytes];
    } control;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    if (realRecvmsg()(fd, &msg, flags | MSG_CMSG_CLOEXEC) < 0)
        return false;
    *withRights = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        *withRights |= c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS;
    closeRights(&msg);
    return true;
}

/* Whether a datagram is queued (waiting as the call would). */
bool peekDatagram(int fd, int flags, bool *withRights)
{
    return scratchReceive(fd, MSG_PEEK | (flags & MSG_DONTWAIT), withRights);
}

/* Takes the next datagram off the queue and drops it with its descriptors. */
void loseDatagram(int fd)
{
    bool withRights;
    scratchReceive(fd, MSG_DONTWAIT, &withRights);
}

void noteRequest(int fd, const std::string &request)
{
    std::lock_guard<std::mutex> hold(gExchangesLock);
    gExchanges[fd] = {request, 0};
}

/* The detail of the reply about to be received. */
std::string nextReply(int fd, bool withRights)
{
    std::lock_guard<std::mutex> hold(gExchangesLock);
    const Exchange &exchange = gExchanges[fd];
    std::string request = exchange.request.empty() ? "fd " + std::to_string(fd) : exchange.request;
    return request + " reply #" + std::to_string(exchange.replies + 1) +
           (withRights ? " [fd]" : "");
}

/* A datagram was taken off the queue: received, lost or cut. */
void countReply(int fd)
{
    std::lock_guard<std::mutex> hold(gExchangesLock);
    ++gExchanges[fd].replies;
}

/* Whether the library is making this call while a fault is armed. */
bool watched(const void *caller)
{
    return faultArmed() && calledFromLibrary(caller);
}

std::string byWhom(const void *caller)
{
    return calledFromLibrary(caller) ? "" : " (utility library)";
}

} // namespace
} // namespace ecrtest

using namespace ecrtest;

/* The error to fail the call with, or 0. */
#define ZV_SOCKET_FAULT(call, caller, detail) \
    faultFor((call), (caller), [&]() -> std::string { return (detail); })

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const struct msghdr *msg,
                                                                  int flags)
{
    const void *caller = __builtin_return_address(0);
    if (int error = ZV_SOCKET_FAULT(FaultCall::Sendmsg, caller, requestDetail(msg))) {
        errno = error;
        return -1;
    }
    ssize_t rc = realSendmsg()(fd, msg, flags);
    if (rc >= 0 && watched(caller))
        noteRequest(fd, requestDetail(msg));
    return rc;
}

extern "C" __attribute__((visibility("default"))) ssize_t recvmsg(int fd, struct msghdr *msg,
                                                                  int flags)
{
    const void *caller = __builtin_return_address(0);
    bool withRights = false;
    if (!watched(caller) || (flags & MSG_PEEK) != 0 || !peekDatagram(fd, flags, &withRights))
        return realRecvmsg()(fd, msg, flags);
    std::string detail = nextReply(fd, withRights);
    int error = ZV_SOCKET_FAULT(FaultCall::Recvmsg, caller, detail);
    /* Interrupted before anything was taken. */
    if (error == EINTR || error == EAGAIN) {
        errno = error;
        return -1;
    }
    countReply(fd);
    if (error == 0)
        return realRecvmsg()(fd, msg, flags);
    if (error == kFaultCutRights) {
        ssize_t rc = realRecvmsg()(fd, msg, flags);
        if (rc >= 0) {
            closeRights(msg);
            msg->msg_controllen = 0;
            msg->msg_flags |= MSG_CTRUNC;
        }
        return rc;
    }
    /* Any other failure loses the datagram. */
    loseDatagram(fd);
    errno = error;
    return -1;
}

extern "C" __attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t count,
                                                          int timeout)
{
    const void *caller = __builtin_return_address(0);
    if (int error = ZV_SOCKET_FAULT(FaultCall::Poll, caller,
                                    "fd " + std::to_string(count > 0 ? fds[0].fd : -1))) {
        errno = error;
        return -1;
    }
    using Poll = int (*)(struct pollfd *, nfds_t, int);
    static Poll next = real<Poll>("poll");
    return next(fds, count, timeout);
}

extern "C" __attribute__((visibility("default"))) int socket(int domain, int type, int protocol)
{
    const void *caller = __builtin_return_address(0);
    if (int error = ZV_SOCKET_FAULT(FaultCall::Socket, caller,
                                    std::string(domain == AF_UNIX   ? "AF_UNIX"
                                                : domain == AF_INET ? "AF_INET"
                                                                    : "other") +
                                        byWhom(caller))) {
        errno = error;
        return -1;
    }
    using Socket = int (*)(int, int, int);
    static Socket next = real<Socket>("socket");
    return next(domain, type, protocol);
}

namespace {

std::string addressPath(const struct sockaddr *addr, socklen_t length)
{
    if (addr == nullptr || addr->sa_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
        return "?";
    const auto *unixAddr = reinterpret_cast<const struct sockaddr_un *>(addr);
    return shortPath(std::string(unixAddr->sun_path,
                                 strnlen(unixAddr->sun_path, sizeof(unixAddr->sun_path)))
                         .c_str());
}

} // namespace

extern "C" __attribute__((visibility("default"))) int bind(int fd, const struct sockaddr *addr,
                                                          socklen_t length)
{
    const void *caller = __builtin_return_address(0);
    if (int error = ZV_SOCKET_FAULT(FaultCall::Bind, caller,
                                    addressPath(addr, length) + byWhom(caller))) {
        errno = error;
        return -1;
    }
    using Bind = int (*)(int, const struct sockaddr *, socklen_t);
    static Bind next = real<Bind>("bind");
    return next(fd, addr, length);
}

extern "C" __attribute__((visibility("default"))) int connect(int fd, const struct sockaddr *addr,
                                                             socklen_t length)
{
    const void *caller = __builtin_return_address(0);
    if (int error = ZV_SOCKET_FAULT(FaultCall::Connect, caller, addressPath(addr, length))) {
        errno = error;
        return -1;
    }
    using Connect = int (*)(int, const struct sockaddr *, socklen_t);
    static Connect next = real<Connect>("connect");
    return next(fd, addr, length);
}

extern "C" __attribute__((visibility("default"))) void *mmap(void *address, size_t length,
                                                            int protection, int flags, int fd,
                                                            off_t offset)
{
    const void *caller = __builtin_return_address(0);
    if (int error = ZV_SOCKET_FAULT(FaultCall::Mmap, caller,
                                    "fd " + std::to_string(fd) + " length " +
                                        std::to_string(length))) {
        errno = error;
        return MAP_FAILED;
    }
    using Mmap = void *(*)(void *, size_t, int, int, int, off_t);
    static Mmap next = real<Mmap>("mmap");
    return next(address, length, protection, flags, fd, offset);
}
