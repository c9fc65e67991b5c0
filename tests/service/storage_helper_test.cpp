#include "child_process.h"
#include "helper_race.h"
#include "library_fixture.h"
#include "secret_watch.h"

#include "service/service_messages.h"
#include "service/storage_helper.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <functional>
#include <string>
#include <vector>

namespace zvtest {
namespace {

constexpr gid_t kStrangerGroup = 1234;

class StorageHelperTest : public LibraryTest {};

/* Lines of the helper's tag whose text starts with prefix. */
int countHelperStarting(char priority, const std::string &prefix)
{
    int count = 0;
    for (const LogLine &line : readLog())
        if (line.tag == kHelperTag && line.priority == priority &&
            line.text.compare(0, prefix.size(), prefix) == 0)
            ++count;
    return count;
}

TEST_F(StorageHelperTest, SecondInitOpensNothing)
{
    int fds = countOpenFds();
    ASSERT_EQ(0, init_zv_service());
    int fd = namespaceSvcFd;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fds + 1, countOpenFds());
    EXPECT_EQ(0, init_zv_service());
    EXPECT_EQ(fd, namespaceSvcFd);
    EXPECT_EQ(fds + 1, countOpenFds());
    EXPECT_EQ(1, countLog("main", 'D', kHelperTag,
                          "namespaceSvcFd created: [" + std::to_string(fd) + "]."));
    EXPECT_EQ(-1, namespaceServiceFd) << "the namespace client is not the helper's";
}

TEST_F(StorageHelperTest, SendBeforeInitLogsOnlyItsDebugLine)
{
    EXPECT_EQ(-1, send_zvService(ZV_HELPER_UNMOUNT_REMOVABLE, "10"));
    EXPECT_EQ(1, countTagLines(kHelperTag));
    EXPECT_EQ(1, countHelperStarting('D', "sendZVSvcMsg:"));
    EXPECT_EQ(1, countLogContaining(" uid=0, gid=0, called from send_zvService:"));
    EXPECT_EQ(0, countNsLines());
}

TEST_F(StorageHelperTest, RefusedServiceNameLeavesTheClientClosed)
{
    static char empty[] = "";
    zvServiceSocketName = empty;
    int fds = countOpenFds();
    EXPECT_EQ(-1, init_zv_service());
    EXPECT_EQ(-1, namespaceSvcFd);
    EXPECT_EQ(fds, countOpenFds());
    EXPECT_EQ(1, countTagged(kHelperTag, 'E', "init_zv_service", "Error accessing namespace service."));
}

class RawHelperTest : public RawServiceTest {
protected:
    void SetUp() override
    {
        RawServiceTest::SetUp();
        ASSERT_EQ(0, init_zv_service());
    }
};

/* What reaches the service, unscrambled with the namespace-service key. */
std::vector<uint8_t> receivedRequest(const RawPeer &peer, sockaddr_un *from)
{
    std::vector<uint8_t> wire(256);
    ssize_t n = peerReceive(peer, wire.data(), wire.size(), from);
    wire.resize(n < 0 ? 0 : static_cast<size_t>(n));
    if (!wire.empty())
        xorMsg(reinterpret_cast<char *>(wire.data()), static_cast<int>(wire.size()),
               ZV_NAMESPACE_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    return wire;
}

TEST_F(RawHelperTest, RequestsCarryCodeLengthTextAndEightZeroBytes)
{
    struct Case {
        const char *text;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"10", {0x82, 0xff, 0xff, 0xff, 2, 0, 0, 0, '1', '0', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"", {0x82, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(0, send_zvService(ZV_HELPER_UNMOUNT_REMOVABLE, c.text));
        sockaddr_un from;
        EXPECT_EQ(c.expected, receivedRequest(peer, &from));
    }
}

TEST_F(RawHelperTest, RepliesComeBackWithTheHelpersLines)
{
    ASSERT_EQ(0, send_zvService(ZV_HELPER_WIPE_REMOVABLE, "10"));
    sockaddr_un from;
    ASSERT_FALSE(receivedRequest(peer, &from).empty());
    ASSERT_TRUE(peerReply(peer, from, SVC_DONE));
    clearLog();
    EXPECT_EQ(SVC_DONE, recv_zvService());
    /* The bare entry line and the returning line, on every call. */
    EXPECT_EQ(2, countHelperStarting('D', "recv_zvService:"));
    EXPECT_EQ(1, countTagged(kHelperTag, 'D', "recv_zvService", "returning value=-202."));

    int region = memfd_create("helper", MFD_CLOEXEC);
    ASSERT_GE(region, 0);
    ASSERT_TRUE(peerReplyWithFd(peer, from, region));
    clearLog();
    int fd = recv_zvService();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, countLogContaining("Receive fd invalid length")) << "one descriptor is 20 bytes";
    close(fd);
    close(region);
    EXPECT_EQ(0, countNsLines()) << "the helper logs under its own tag";
}

/* A request may carry authentication data: the helper's record and the
 * sender's scrambled copy of it (on the stack when short, on the heap
 * when long) hold only zeros when they go. */
TEST_F(RawHelperTest, RequestBuffersAreWipedBeforeTheyGo)
{
    ASSERT_EQ(0, open_zenvola_svc());
    const std::string longText(200, 'a');
    struct Case {
        const char *name;
        std::function<int()> send;
        bool helperRecord;
    };
    const Case cases[] = {
        {"short helper request", [] { return send_zvService(ZV_HELPER_UNMOUNT_REMOVABLE, "10"); },
         true},
        {"long helper request",
         [&longText] { return send_zvService(ZV_HELPER_MOUNT_REMOVABLE, longText.c_str()); }, true},
        {"namespace service request",
         [] {
             ServiceMsg msg;
             buildUmntnetUid(&msg, 2);
             return sendZVSvcMsg("umntnet_uid", __LINE__, &msg);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SecretWatch watch;
        ASSERT_EQ(0, c.send());
        sockaddr_un from;
        EXPECT_FALSE(receivedRequest(peer, &from).empty());
        EXPECT_EQ(1, watch.released(ZV_SECRET_SCRAMBLED_REQUEST));
        EXPECT_EQ(c.helperRecord ? 1 : 0, watch.released(ZV_SECRET_HELPER_REQUEST));
        EXPECT_EQ(0, watch.notWiped(ZV_SECRET_SCRAMBLED_REQUEST));
        EXPECT_EQ(0, watch.notWiped(ZV_SECRET_HELPER_REQUEST));
    }
}

/* Two exchanges at once on the one helper socket: each caller gets the
 * reply to its own request. */
TEST_F(RawHelperTest, ExchangesMadeAtOnceEachGetTheirOwnReply)
{
    HelperRaceResult race = raceHelperRequests(
        peer,
        [] {
            int reply = -1;
            storageHelperExchange(ZV_HELPER_UNMOUNT_REMOVABLE, "10", &reply);
            return reply;
        },
        [] {
            int reply = -1;
            storageHelperExchange(ZV_HELPER_WIPE_REMOVABLE, "11", &reply);
            return reply;
        },
        [](const HelperRequest &request) { return std::stoi(request.text); });
    EXPECT_TRUE(race.ran);
    EXPECT_FALSE(race.crossed) << "the second request went out before the first had its reply";
    EXPECT_EQ(10, race.first);
    EXPECT_EQ(11, race.second);
}

int sendAsStranger(void *)
{
    return send_zvService(ZV_HELPER_UNMOUNT_REMOVABLE, "10") == -1 ? 0 : 1;
}

TEST_F(RawHelperTest, StrangerGroupIsRefused)
{
    EXPECT_EQ(0, runAs(0, kStrangerGroup, sendAsStranger, nullptr));
    EXPECT_EQ(1, countTagged(kHelperTag, 'E', "sendZVSvcMsg",
                             "Security error, process with uid=0, gid=1234, trying to send message "
                             "to namespace service."));
    /* A datagram is queued by the time its send returns, and the child's
     * has returned. */
    uint8_t nothing[4];
    EXPECT_EQ(-1, recv(peer.fd, nothing, sizeof(nothing), MSG_DONTWAIT)) << "something was sent";
    EXPECT_EQ(EAGAIN, errno);
}

/* The helper's client name is fixed: a child that inherited the socket
 * cannot bind one of its own while the parent lives, so its exchange goes
 * through the inherited one. The reply is a value: a descriptor that comes
 * with it is closed, never handed on as the answer. */
TEST_F(RawHelperTest, ForkedChildExchangesThroughTheInheritedSocketAndGetsOnlyValues)
{
    struct Case {
        const char *what;
        bool withDescriptor;
        int expected;
    };
    const Case cases[] = {{"plain reply", false, SVC_DONE}, {"descriptor reply", true, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int expected = c.expected;
        pid_t child = startChild([expected] {
            int fds = countOpenFds();
            int reply = 0;
            storageHelperExchange(ZV_HELPER_WIPE_REMOVABLE, "10", &reply);
            return reply == expected && countOpenFds() == fds ? 0 : 1;
        });
        sockaddr_un from;
        bool received = !receivedRequest(peer, &from).empty();
        int region = memfd_create("helper", MFD_CLOEXEC);
        ASSERT_GE(region, 0);
        if (received) {
            EXPECT_TRUE(c.withDescriptor ? peerReplyWithFd(peer, from, region)
                                         : peerReply(peer, from, SVC_DONE));
        }
        close(region);
        EXPECT_TRUE(received) << "the child sent nothing";
        EXPECT_EQ(0, waitChild(child));
    }
}

TEST_F(StorageHelperTest, ExchangeWithTheStandInIsDone)
{
    startService();
    ASSERT_EQ(0, init_zv_service());
    int reply = -1;
    EXPECT_EQ(0, storageHelperExchange(ZV_HELPER_UNMOUNT_REMOVABLE, "10", &reply));
    EXPECT_EQ(SVC_DONE, reply);
    std::vector<std::string> record = waitForRecord(service, 1);
    ASSERT_EQ(1u, record.size());
    EXPECT_EQ(0u, record[0].find("code=-126 length=2 text=10 uid=0 gid=0"));
}

} // namespace
} // namespace zvtest
