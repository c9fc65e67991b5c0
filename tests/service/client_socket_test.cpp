/*
 * Whose replies a client socket gets: every process its own socket (two
 * processes sharing one take each other's replies), a stale socket file
 * under its name cleared and a live one left alone, replies left over from
 * an earlier exchange and datagrams from other clients dropped.
 */
#include "library_fixture.h"
#include "service/client_ids.h"
#include "service/service_messages.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace zvtest {
namespace {

constexpr int kExchangesPerChild = 200;
/* How long a child of the fork test may take for one exchange. */
constexpr int kChildBoundMs = 10000;

class ClientSocketOwnerTest : public RawServiceTest {
protected:
    /* One request from the peer, unscrambled: its first two words and its
     * sender. false when none came in time. */
    bool nextRequest(int32_t *code, int32_t *arg1, sockaddr_un *from)
    {
        ServiceMsg wire;
        if (peerReceive(peer, &wire, sizeof(wire), from) != sizeof(wire))
            return false;
        xorMsg(reinterpret_cast<char *>(&wire), sizeof(wire), ZV_NAMESPACE_SERVICE_KEY,
               ZV_SCRAMBLE_KEY_LENGTH);
        *code = wire.code;
        *arg1 = wire.arg1;
        return true;
    }
};

/* One exchange whose reply is the request's first argument. */
int echoExchange(int32_t value)
{
    ServiceMsg msg;
    buildMntbndnetUid(&msg, value, 7);
    int reply = -1;
    if (namespaceServiceExchange("mntbndnet_uid", __LINE__, &msg, ZV_UNBOUNDED, &reply) != 0)
        return -1;
    return reply;
}

std::string boundName(int fd)
{
    sockaddr_un addr{};
    socklen_t length = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
        return "";
    return addr.sun_path;
}

std::string ownClientPath()
{
    char path[sizeof(sockaddr_un::sun_path)];
    return formatClientPath(path, ZV_NS_SVC_CLIENT_BASE, firstClientId(true)) ? path : "";
}

/* Children of a process that holds the sockets exchange at the same time;
 * each gets the answers to its own requests only. */
TEST_F(ClientSocketOwnerTest, ChildrenThatInheritTheSocketsGetOnlyTheirOwnReplies)
{
    ASSERT_EQ(0, open_zenvola_svc());
    std::atomic<bool> serving{true};
    std::thread echo([&] {
        while (serving) {
            int32_t code = 0, arg1 = 0;
            sockaddr_un from{};
            if (nextRequest(&code, &arg1, &from))
                peerReply(peer, from, arg1);
        }
    });
    std::vector<pid_t> children;
    for (int child = 1; child <= 2; ++child)
        children.push_back(startChild([child] {
            int wrong = 0;
            for (int i = 0; i < kExchangesPerChild; ++i) {
                int32_t mine = child * 100000 + i;
                if (echoExchange(mine) != mine)
                    ++wrong;
            }
            return wrong == 0 ? 0 : 1;
        }));
    for (pid_t child : children)
        EXPECT_EQ(0, waitChild(child));
    serving = false;
    int wake = rawClient();
    rawSendServiceMsg(wake, peer.path, 0);
    echo.join();
    close(wake);
}

TEST_F(ClientSocketOwnerTest, StaleSocketFileIsClearedAndALiveOneMakesItTakeAnotherId)
{
    EXPECT_EQ(0, runChild([] {
        std::string path = ownClientPath();
        /* A socket that is gone left its file. */
        RawPeer gone;
        if (!bindPeer(&gone, path))
            return 1;
        close(gone.fd);
        gone.fd = -1;
        gone.path.clear();
        if (open_zenvola_svc() != 0)
            return 2;
        return boundName(namespaceServiceFd) == path ? 0 : 3;
    }));
    EXPECT_EQ(0, runChild([] {
        std::string path = ownClientPath();
        RawPeer live;
        if (!bindPeer(&live, path))
            return 1;
        if (open_zenvola_svc() != 0)
            return 2;
        std::string bound = boundName(namespaceServiceFd);
        if (bound.empty() || bound == path)
            return 3;
        /* The live socket still gets what is sent to it. */
        sockaddr_un to = unixAddress(path);
        int32_t value = 1;
        if (sendto(namespaceServiceFd, &value, sizeof(value), 0,
                   reinterpret_cast<sockaddr *>(&to), sizeof(to)) != sizeof(value))
            return 4;
        sockaddr_un from{};
        return peerReceive(live, &value, sizeof(value), &from) == sizeof(value) ? 0 : 5;
    }));
}

/* A service that answered twice, or a descriptor reply that came after its
 * exchange failed: the next exchange gets its own answer, and the left-over
 * descriptor is closed. */
TEST_F(ClientSocketOwnerTest, RepliesLeftOverFromAnEarlierExchangeAreDropped)
{
    ASSERT_EQ(0, open_zenvola_svc());
    int fds = countOpenFds();
    std::atomic<bool> twiceSent{false};
    std::atomic<bool> lateSent{false};
    std::thread answering([&] {
        int32_t code = 0, arg1 = 0;
        sockaddr_un from{};
        ASSERT_TRUE(nextRequest(&code, &arg1, &from));
        peerReply(peer, from, 12);
        peerReply(peer, from, 12);
        twiceSent = true;
        ASSERT_TRUE(nextRequest(&code, &arg1, &from));
        ASSERT_EQ(ZV_REQ_NAMESPACE_DATA_FD, code);
        peerReply(peer, from, 5); /* not a descriptor: that exchange fails */
        int late = memfd_create("zv-late", MFD_CLOEXEC);
        peerReplyWithFd(peer, from, late);
        close(late);
        lateSent = true;
        ASSERT_TRUE(nextRequest(&code, &arg1, &from));
        peerReply(peer, from, arg1);
    });
    EXPECT_EQ(12, echoExchange(12));
    for (int waited = 0; !twiceSent && waited < kPeerTimeoutMs; ++waited)
        usleep(1000);
    EXPECT_GT(0, requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD));
    for (int waited = 0; !lateSent && waited < kPeerTimeoutMs; ++waited)
        usleep(1000);
    /* The late descriptor reply is queued: the exchange drops whatever came
     * before its request. */
    EXPECT_EQ(13, echoExchange(13));
    answering.join();
    EXPECT_EQ(fds, countOpenFds());
    EXPECT_EQ(1, countNs('W', "recv_zvService_common",
                         "Dropped a stale reply 12 from " + std::string(rawServiceName()) + "."));
}

/* Another client bound under a client socket name sends first: never taken
 * for the service's reply. */
TEST_F(ClientSocketOwnerTest, DatagramsFromClientAddressesAreNeverTakenForAReply)
{
    ASSERT_EQ(0, open_zenvola_svc());
    const std::string impostorPath = std::string(ZV_NS_SVC_CLIENT_BASE) + "4242";
    RawPeer impostor;
    ASSERT_TRUE(bindPeer(&impostor, impostorPath));
    std::thread answering([&] {
        int32_t code = 0, arg1 = 0;
        sockaddr_un from{};
        ASSERT_TRUE(nextRequest(&code, &arg1, &from));
        peerReply(impostor, from, 99);
        peerReply(peer, from, arg1);
    });
    EXPECT_EQ(7, echoExchange(7));
    answering.join();
    EXPECT_EQ(1, countNs('W', "recv_zvService_common",
                         "Dropped a datagram from the client address " + impostorPath +
                             ": a client never answers."));
}

/* A thread of the parent holds the socket's exchange lock while another
 * thread forks: the child's copy of the lock would never be released there,
 * since no thread of the child holds it, yet the child's exchange goes
 * through. */
TEST_F(ClientSocketOwnerTest, ChildForkedWhileAnotherThreadHoldsTheSocketLockStillExchanges)
{
    ASSERT_EQ(0, open_zenvola_svc());
    std::thread echo([this] {
        int32_t code = 0, arg1 = 0;
        sockaddr_un from{};
        if (nextRequest(&code, &arg1, &from))
            peerReply(peer, from, arg1);
    });
    std::promise<void> held, release;
    std::thread holder([&] {
        lockClientSocket(&namespaceServiceSocket);
        held.set_value();
        release.get_future().wait();
        unlockClientSocket(&namespaceServiceSocket);
    });
    EXPECT_EQ(std::future_status::ready, held.get_future().wait_for(std::chrono::seconds(10)));
    pid_t child = startChild([] { return echoExchange(31) == 31 ? 0 : 1; });
    EXPECT_EQ(0, waitChild(child, kChildBoundMs)) << "the child waited for its parent's lock";
    release.set_value();
    holder.join();
    echo.join();
}

} // namespace
} // namespace zvtest
