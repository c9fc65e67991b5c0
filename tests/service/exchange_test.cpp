#include "library_fixture.h"

#include "service/service_messages.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zvtest {
namespace {

class ExchangeTest : public LibraryTest {};

class RawPeerExchangeTest : public RawServiceTest {
protected:
    void SetUp() override
    {
        RawServiceTest::SetUp();
        ASSERT_EQ(0, open_zenvola_svc());
    }

    void makeClientNonBlocking()
    {
        int flags = fcntl(namespaceServiceFd, F_GETFL);
        ASSERT_EQ(0, fcntl(namespaceServiceFd, F_SETFL, flags | O_NONBLOCK));
    }
};

struct ReplyCase {
    const char *answer;
    int expected;
    char priority; /* of the receiver's message; 0: none */
    const char *message;
};

TEST_F(ExchangeTest, RepliesAreReturnedOrRejectedAndStrayDescriptorsClosed)
{
    const ReplyCase cases[] = {
        {"-201", -201, 0, nullptr},
        {"-202", -202, 0, nullptr},
        {"7", 7, 0, nullptr},
        {"empty", -1, 'E', "Connection closed by server."},
        {"short", -1, 'E', "Error receiving namespaceService message - reply of 2 bytes is too short."},
        {"nofd", -1, 'E', "Error receiving namespaceService message - no valid descriptor came with the reply."},
        {"twofd", -1, 'E', "Error receiving namespaceService message - no valid descriptor came with the reply."},
        {"fd:5", 5, 'W', "Closed descriptor that came with reply 5."},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.answer);
        startService({"--reply", std::string("-6=") + c.answer});
        ASSERT_EQ(0, open_zenvola_svc());
        clearLog();
        int fds = countOpenFds();
        ServiceMsg msg;
        buildMntbndnetUid(&msg, 100, 2);
        int reply = 0;
        ASSERT_EQ(0, namespaceServiceExchange("mntbndnet_uid", __LINE__, &msg, &reply));
        EXPECT_EQ(c.expected, reply);
        EXPECT_EQ(fds, countOpenFds());
        if (c.message != nullptr)
            EXPECT_EQ(1, countNs(c.priority, "recv_zvService_common", c.message));
        else
            EXPECT_EQ(0, countNsLines());
        stopService(service);
        resetLibraryState();
    }
}

TEST_F(ExchangeTest, DescriptorReplyGivesAUsableCloseOnExecRegion)
{
    startService();
    ASSERT_EQ(0, open_zenvola_svc());
    int fd = requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    void *map = mmap(nullptr, ZV_NAMESPACE_DATA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, map);
    static_cast<uint8_t *>(map)[100] = 0x5a;
    int again = requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD);
    ASSERT_GE(again, 0);
    void *second = mmap(nullptr, ZV_NAMESPACE_DATA_SIZE, PROT_READ, MAP_SHARED, again, 0);
    ASSERT_NE(MAP_FAILED, second);
    EXPECT_EQ(0x5a, static_cast<uint8_t *>(second)[100]) << "not the same region";
    munmap(second, ZV_NAMESPACE_DATA_SIZE);
    munmap(map, ZV_NAMESPACE_DATA_SIZE);
    close(again);
    close(fd);
}

TEST_F(ExchangeTest, DescriptorRequestAnsweredWithoutOneFails)
{
    for (const char *answer : {"7", "fd:7", "-202"}) {
        SCOPED_TRACE(answer);
        startService({"--reply", std::string("-2=") + answer});
        ASSERT_EQ(0, open_zenvola_svc());
        clearLog();
        int fds = countOpenFds();
        EXPECT_EQ(nullptr, getNamespaceData("test", __LINE__));
        EXPECT_EQ(-1, namespaceDataFd);
        EXPECT_EQ(fds, countOpenFds());
        std::string value = answer[0] == 'f' ? "7" : answer;
        EXPECT_EQ(1, countNs('E', "recv_zvService_common",
                             "Error receiving namespaceService message - reply " + value +
                                 " carries no descriptor."));
        stopService(service);
        resetLibraryState();
    }
}

void ignoreSignal(int) {}

/* The reply comes late to a non-blocking socket (EAGAIN) that is also hit by
 * a signal while it waits (EINTR). */
TEST_F(RawPeerExchangeTest, ReceiveWaitsThroughEagainAndEintr)
{
    makeClientNonBlocking();
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old)); /* no SA_RESTART */

    ServiceMsg msg;
    buildUmntnetUid(&msg, 2);
    ASSERT_EQ(0, sendZVSvcMsg("umntnet_uid", __LINE__, &msg));
    pthread_t receiver = pthread_self();
    std::thread answer([this, receiver] {
        ServiceMsg wire;
        sockaddr_un from;
        if (peerReceive(peer, &wire, sizeof(wire), &from) != sizeof(wire))
            return;
        usleep(200 * 1000);
        pthread_kill(receiver, SIGUSR1);
        usleep(200 * 1000);
        peerReply(peer, from, 42);
    });
    int reply = recv_zvService_common("umntnet_uid", __LINE__, namespaceServiceFd);
    answer.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(42, reply);
}

TEST_F(RawPeerExchangeTest, UnmappableRegionDescriptorIsClosed)
{
    int fds = countOpenFds();
    /* Read-only: a shared writable mapping of it fails. */
    int readOnly = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    std::thread answer([this, readOnly] {
        ServiceMsg wire;
        sockaddr_un from;
        if (peerReceive(peer, &wire, sizeof(wire), &from) == sizeof(wire))
            peerReplyWithFd(peer, from, readOnly);
        close(readOnly);
    });
    EXPECT_EQ(nullptr, getNamespaceData("test", __LINE__));
    answer.join();
    EXPECT_EQ(-1, namespaceDataFd);
    EXPECT_EQ(fds, countOpenFds());
    EXPECT_EQ(1, countNs('E', "getNamespaceData",
                         std::string("Error mapping namespace shared memory - ") + strerror(EACCES) + "."));
}

/* The peer's queue is full: the non-blocking send gets EAGAIN until it drains. */
TEST_F(RawPeerExchangeTest, SendWaitsWhileThePeerQueueIsFull)
{
    makeClientNonBlocking();
    sockaddr_un to = unixAddress(rawServiceName());
    int queued = 0;
    char filler[16] = {};
    while (sendto(namespaceServiceFd, filler, sizeof(filler), 0, reinterpret_cast<sockaddr *>(&to),
                  sizeof(to)) == sizeof(filler))
        ++queued;
    ASSERT_EQ(EAGAIN, errno);
    std::thread drain([this, queued] {
        usleep(300 * 1000);
        char buf[16];
        for (int i = 0; i < queued; ++i)
            if (recv(peer.fd, buf, sizeof(buf), 0) < 0)
                return;
    });
    ServiceMsg msg;
    buildUmntnetUid(&msg, 2);
    EXPECT_EQ(0, sendZVSvcMsg("umntnet_uid", __LINE__, &msg));
    drain.join();
    ServiceMsg wire;
    sockaddr_un from;
    EXPECT_EQ(static_cast<ssize_t>(sizeof(wire)), peerReceive(peer, &wire, sizeof(wire), &from));
}

TEST_F(ExchangeTest, ConcurrentExchangesEachGetTheirOwnReply)
{
    startService({"--reply", "-6=11", "--reply", "-7=12"});
    ASSERT_EQ(0, open_zenvola_svc());
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    auto exchange = [&wrong](int code, int expected) {
        for (int i = 0; i < kRounds; ++i) {
            ServiceMsg msg;
            buildFdRequest(&msg, code);
            msg.arg2 = i;
            int reply = 0;
            if (namespaceServiceExchange("test", __LINE__, &msg, &reply) != 0 || reply != expected)
                ++wrong;
        }
    };
    auto descriptors = [&wrong] {
        for (int i = 0; i < kRounds; ++i) {
            int fd = requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD);
            if (fd < 0)
                ++wrong;
            else
                close(fd);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back(exchange, ZV_REQ_MNTBNDNET_UID, 11);
        threads.emplace_back(exchange, ZV_REQ_UMNTNET_UID, 12);
        threads.emplace_back(descriptors);
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
}

} // namespace
} // namespace zvtest
