/*
 * Test helpers for the service channels and the shared namespace state:
 * resetting the library's per-process state between tests, raw peer sockets
 * for what the stand-in service cannot do, descriptor counting and log
 * matching.
 */
#pragma once

#include "child_process.h"
#include "namespaces/init_service.h"
#include "namespaces/namespace_data.h"
#include "namespaces/namespace_sync.h"
#include "service/transport.h"

#include <zv_test_support.h>

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace zvtest {

constexpr const char kSocketDir[] = "/dev/socket/zv";
constexpr const char kNsTag[] = "ZenvolaNs";
constexpr const char kHelperTag[] = "EcryptfsHelper";
constexpr uid_t kSystemUser = 1000;
constexpr int kPeerTimeoutMs = 5000;

inline char *defaultServiceSocketName()
{
    static char *original = zvServiceSocketName;
    return original;
}

/* What a fresh process has: nothing open, nothing mapped. */
inline void resetLibraryState()
{
    if (namespaceData != nullptr)
        munmap(namespaceData, ZV_NAMESPACE_DATA_SIZE);
    namespaceData = nullptr;
    if (namespaceDataFd >= 0)
        close(namespaceDataFd);
    namespaceDataFd = -1;
    namespaceDataPid = -1;
    namespaceDebug = 0;
    spaceId = 0;
    if (namespaceServiceFd >= 0)
        close(namespaceServiceFd);
    namespaceServiceFd = -1;
    if (namespaceCreateServiceFd >= 0)
        close(namespaceCreateServiceFd);
    namespaceCreateServiceFd = -1;
    if (namespaceSvcFd >= 0)
        close(namespaceSvcFd);
    namespaceSvcFd = -1;
    zvServiceSocketName = defaultServiceSocketName();
    memset(&nsSvcAddr, 0, sizeof(nsSvcAddr));
    memset(&nsCreateSvcAddr, 0, sizeof(nsCreateSvcAddr));
    memset(&helperSvcAddr, 0, sizeof(helperSvcAddr));
}

/* Lets the system user create its client sockets in the sandbox's socket
 * folder, as it can on the device. */
inline void openSocketDirToSystemUser()
{
    ASSERT_EQ(0, chown(kSocketDir, kSystemUser, kSystemUser)) << strerror(errno);
    ASSERT_EQ(0, chmod(kSocketDir, 0775)) << strerror(errno);
}

inline int countOpenFds()
{
    DIR *dir = opendir("/proc/self/fd");
    int count = 0;
    while (dir != nullptr && readdir(dir) != nullptr)
        ++count;
    if (dir != nullptr)
        closedir(dir);
    return count;
}

/* Skips "[-]digits" at text[*pos]; false when there are none. */
inline bool skipNumber(const std::string &text, size_t *pos, bool sign)
{
    if (sign && *pos < text.size() && text[*pos] == '-')
        ++*pos;
    size_t start = *pos;
    while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9')
        ++*pos;
    return *pos > start;
}

/* "<name>:<line> <rest>" or "<name>:<line>:<socket> <rest>". */
inline bool isNsMessage(const std::string &text, const std::string &name, const std::string &rest)
{
    if (text.compare(0, name.size() + 1, name + ":") != 0)
        return false;
    size_t pos = name.size() + 1;
    if (!skipNumber(text, &pos, false))
        return false;
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!skipNumber(text, &pos, true))
            return false;
    }
    return text.compare(pos, std::string::npos, " " + rest) == 0;
}

/* "%s:%d"-style messages of one tag on the main buffer. */
inline int countTagged(const char *tag, char priority, const std::string &name,
                       const std::string &rest)
{
    int count = 0;
    for (const LogLine &line : readLog())
        if (line.buffer == "main" && line.priority == priority && line.tag == tag &&
            isNsMessage(line.text, name, rest))
            ++count;
    return count;
}

/* Messages of the namespace code. */
inline int countNs(char priority, const std::string &name, const std::string &rest)
{
    return countTagged(kNsTag, priority, name, rest);
}

inline int countTagLines(const char *tag)
{
    int count = 0;
    for (const LogLine &line : readLog())
        if (line.tag == tag)
            ++count;
    return count;
}

inline int countNsLines()
{
    return countTagLines(kNsTag);
}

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

/* Fixture: a fresh process state, an empty log and no properties. */
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetLibraryState();
        clearLog();
        clearProperties();
        openSocketDirToSystemUser();
    }
    void TearDown() override
    {
        stopService(service);
        resetLibraryState();
    }
    void startService(const std::vector<std::string> &args = {})
    {
        service = startNamespaceService(args);
        ASSERT_GT(service.pid, 0);
    }
    ServiceProcess service;
};

} // namespace zvtest
