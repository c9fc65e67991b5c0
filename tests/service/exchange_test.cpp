#include "library_fixture.h"

#include "service/service_messages.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zvtest {
namespace {

/* poll(2) is ppoll underneath where the architecture has no poll call
 * (64-bit ARM). */
#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = SYS_ppoll;
#endif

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
        /* A request that expects no descriptor never takes -200 for one. */
        {"nofd", -1, 'E', "Error receiving namespaceService message - reply -200 to mntbndnet_uid, which expects no descriptor."},
        {"twofd", -1, 'E', "Error receiving namespaceService message - reply -200 to mntbndnet_uid, which expects no descriptor."},
        {"fd:-200", -1, 'E', "Error receiving namespaceService message - reply -200 to mntbndnet_uid, which expects no descriptor."},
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
        ASSERT_EQ(0, namespaceServiceExchange("mntbndnet_uid", __LINE__, &msg, ZV_UNBOUNDED, &reply));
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

std::atomic<int> signalsHandled{0};

void countSignal(int)
{
    ++signalsHandled;
}

/* SIGUSR1 with a handler installed without SA_RESTART, so that a blocked
 * call it hits fails with EINTR instead of being restarted by the kernel. */
struct InterruptingSignal {
    struct sigaction old;
    InterruptingSignal()
    {
        struct sigaction action = {};
        action.sa_handler = countSignal;
        sigaction(SIGUSR1, &action, &old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

/* Once the call sleeps in the system call, interrupts it; returns when the
 * handler ran, that is once the system call has failed with EINTR. */
void interruptOnceBlockedIn(BackgroundCall *call, std::initializer_list<long> syscalls)
{
    bool blocked = blockedIn(call, syscalls);
    EXPECT_TRUE(blocked);
    if (!blocked)
        return;
    int before = signalsHandled;
    pthread_kill(call->thread.native_handle(), SIGUSR1);
    while (signalsHandled == before)
        sched_yield();
}

/* The request went out; the peer knows where to answer. */
sockaddr_un requestSent(const RawPeer &peer)
{
    ServiceMsg msg;
    buildUmntnetUid(&msg, 2);
    EXPECT_EQ(0, sendZVSvcMsg("umntnet_uid", __LINE__, &msg));
    ServiceMsg wire;
    sockaddr_un from{};
    EXPECT_EQ(static_cast<ssize_t>(sizeof(wire)), peerReceive(peer, &wire, sizeof(wire), &from));
    return from;
}

void startReceive(BackgroundCall *call)
{
    startCall(call, [] { return recv_zvService_common("umntnet_uid", __LINE__, namespaceServiceFd); });
}

TEST_F(RawPeerExchangeTest, ReceiveInterruptedBySignalKeepsWaitingForTheReply)
{
    InterruptingSignal signal;
    sockaddr_un from = requestSent(peer);
    BackgroundCall receive;
    startReceive(&receive);
    /* Unbounded, the wait for a reply is the recvmsg itself; bounded, a poll. */
    interruptOnceBlockedIn(&receive, {SYS_recvmsg, kPollCall, SYS_ppoll});
    peerReply(peer, from, 42);
    EXPECT_EQ(42, finishCall(&receive));
}

TEST_F(RawPeerExchangeTest, NonBlockingReceiveWaitsForTheLateReply)
{
    makeClientNonBlocking();
    sockaddr_un from = requestSent(peer);
    BackgroundCall receive;
    startReceive(&receive);
    /* Only an EAGAIN from recvmsg leads into poll. */
    EXPECT_TRUE(blockedIn(&receive, {kPollCall, SYS_ppoll}));
    peerReply(peer, from, 42);
    EXPECT_EQ(42, finishCall(&receive));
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

/* Fills the peer's queue with 16-byte datagrams; how many went in. */
int fillPeerQueue(int client, const RawPeer &peer)
{
    sockaddr_un to = unixAddress(peer.path);
    int queued = 0;
    char filler[16] = {};
    while (sendto(client, filler, sizeof(filler), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                  sizeof(to)) == sizeof(filler))
        ++queued;
    EXPECT_EQ(EAGAIN, errno);
    return queued;
}

/* Takes the fillers off the queue; then the request is next. */
void drain(const RawPeer &peer, int queued)
{
    char buf[16];
    for (int i = 0; i < queued; ++i)
        ASSERT_EQ(static_cast<ssize_t>(sizeof(buf)), recv(peer.fd, buf, sizeof(buf), 0));
}

void startSend(BackgroundCall *call)
{
    startCall(call, [] {
        ServiceMsg msg;
        buildUmntnetUid(&msg, 2);
        return sendZVSvcMsg("umntnet_uid", __LINE__, &msg);
    });
}

void expectRequestArrived(const RawPeer &peer)
{
    ServiceMsg wire;
    sockaddr_un from;
    EXPECT_EQ(static_cast<ssize_t>(sizeof(wire)), peerReceive(peer, &wire, sizeof(wire), &from));
}

TEST_F(RawPeerExchangeTest, SendInterruptedBySignalWhileThePeerQueueIsFullIsRetried)
{
    InterruptingSignal signal;
    int queued = fillPeerQueue(namespaceServiceFd, peer);
    BackgroundCall send;
    startSend(&send);
    /* Unbounded, the send blocks in sendmsg itself; bounded, it waits with
     * poll and short pauses. Either wait is retried after the signal. */
    interruptOnceBlockedIn(&send, {SYS_sendmsg, kPollCall, SYS_ppoll, SYS_nanosleep, SYS_clock_nanosleep});
    drain(peer, queued);
    EXPECT_EQ(0, finishCall(&send));
    expectRequestArrived(peer);
}

TEST_F(RawPeerExchangeTest, NonBlockingSendWaitsWhileThePeerQueueIsFull)
{
    makeClientNonBlocking();
    int queued = fillPeerQueue(namespaceServiceFd, peer);
    BackgroundCall send;
    startSend(&send);
    /* Only an EAGAIN from sendmsg leads into the wait for room. */
    EXPECT_TRUE(blockedIn(&send, {kPollCall, SYS_ppoll, SYS_nanosleep, SYS_clock_nanosleep}));
    drain(peer, queued);
    EXPECT_EQ(0, finishCall(&send));
    expectRequestArrived(peer);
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
            if (namespaceServiceExchange("test", __LINE__, &msg, ZV_UNBOUNDED, &reply) != 0 || reply != expected)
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
