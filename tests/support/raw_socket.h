/*
 * Bare datagram sockets for the tests: a peer bound at a path, for a service
 * the stand-in cannot play, and a client that talks to the stand-in without
 * the library.
 */
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libnamespaces.h>
#include <settings.h>

namespace zvtest {

/* Long enough for a request that comes only after the library gave up on
 * a silent service (the reply bound), and then some. */
constexpr int kPeerTimeoutMs = 5000 + 2 * ZV_REPLY_BOUND_MS;

/* A datagram socket bound at path, for a peer the stand-in cannot play. */
struct RawPeer {
    int fd = -1;
    std::string path;
    ~RawPeer()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
    }
};

inline sockaddr_un unixAddress(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

inline bool bindPeer(RawPeer *peer, const std::string &path)
{
    unlink(path.c_str());
    peer->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = unixAddress(path);
    if (peer->fd < 0 || bind(peer->fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return false;
    peer->path = path;
    return true;
}

/* One datagram (bounded wait); its length, or -1. */
inline ssize_t peerReceive(const RawPeer &peer, void *buf, size_t cap, sockaddr_un *from)
{
    pollfd p = {peer.fd, POLLIN, 0};
    if (poll(&p, 1, kPeerTimeoutMs) != 1)
        return -1;
    /* Zeroed: the replies send the whole structure back as the address. */
    *from = sockaddr_un{};
    socklen_t len = sizeof(*from);
    return recvfrom(peer.fd, buf, cap, 0, reinterpret_cast<sockaddr *>(from), &len);
}

inline bool peerReply(const RawPeer &peer, const sockaddr_un &to, int32_t value)
{
    return sendto(peer.fd, &value, sizeof(value), 0, reinterpret_cast<const sockaddr *>(&to),
                  sizeof(to)) == static_cast<ssize_t>(sizeof(value));
}

/* SVC_FD_FOLLOWS with fd as SCM_RIGHTS, as the namespace service answers. */
inline bool peerReplyWithFd(const RawPeer &peer, const sockaddr_un &to, int fd)
{
    int32_t value = SVC_FD_FOLLOWS;
    iovec iov = {&value, sizeof(value)};
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof(control));
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_un *>(&to);
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(fd));
    return sendmsg(peer.fd, &msg, 0) == static_cast<ssize_t>(sizeof(value));
}

struct RawReply {
    ssize_t length = -1; /* -1: nothing arrived in time */
    int32_t value = 0;   /* valid when length >= 4 */
    std::vector<int> fds;
    bool controlTruncated = false;
};

/* A close-on-exec datagram socket with an autobound (abstract) address. */
int rawClient();
/* Scrambles a copy of the bytes with the namespace-service key unless told
 * not to, and sends it to path; true when sent. */
bool rawSend(int fd, const std::string &path, const void *bytes, size_t length,
             bool scramble = true);
bool rawSendServiceMsg(int fd, const std::string &path, int32_t code, int32_t arg1 = 0,
                       int32_t arg2 = 0, int32_t arg3 = 0);
/* A HelperMsg: code, length, text, 8 zero bytes. */
std::vector<uint8_t> helperMsg(int32_t code, const std::string &text);
RawReply rawReceive(int fd, int timeoutMs = 2000);
void closeAll(const std::vector<int> &fds);

} // namespace zvtest
