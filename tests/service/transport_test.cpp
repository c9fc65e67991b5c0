#include "library_fixture.h"
#include "service/client_ids.h"

#include "service/service_messages.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <future>
#include <thread>

namespace zvtest {
namespace {

constexpr const char kCreateSocket[] = "/dev/socket/zv/namespaceCreate";
constexpr gid_t kStrangerGroup = 1234;

class TransportTest : public LibraryTest {};

/* The record line of an accepted request, without pid and length. */
std::string recordPrefix(int code, int a1, int a2, int a3, int uid, int gid)
{
    return "code=" + std::to_string(code) + " arg1=" + std::to_string(a1) +
           " arg2=" + std::to_string(a2) + " arg3=" + std::to_string(a3) +
           " uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) + " pid=";
}

bool startsWith(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

int sendMntbndnet(void *)
{
    if (getNamespaceData("test", __LINE__) == nullptr)
        return 10;
    ServiceMsg msg;
    buildMntbndnetUid(&msg, 4321, 7);
    int reply = 0;
    if (namespaceServiceExchange("test", __LINE__, &msg, ZV_UNBOUNDED, &reply) != 0)
        return 11;
    return reply == 0 ? 0 : 12;
}

TEST_F(TransportTest, SystemUserWithRootGroupMaySendAndServiceDecodesEveryField)
{
    startService();
    ASSERT_EQ(0, runAs(kSystemUser, 0, sendMntbndnet, nullptr));
    std::vector<std::string> record = waitForRecord(service, 2);
    ASSERT_EQ(2u, record.size());
    EXPECT_TRUE(startsWith(record[0], recordPrefix(-2, 0, 0, 0, 1000, 0))) << record[0];
    EXPECT_TRUE(startsWith(record[1], recordPrefix(-6, 4321, 7, 0, 1000, 0))) << record[1];
    EXPECT_NE(std::string::npos, record[1].find(" len=16"));
}

/* Root with a stranger group: every sender refuses with its own text. */
int sendAllAsStranger(void *)
{
    if (open_zenvola_svc() != 0)
        return 10;
    ServiceMsg msg;
    buildUmntnetUid(&msg, 2);
    InitCmd cmd;
    buildKillInitProcess(&cmd, 2);
    int failures = 0;
    failures += sendZVSvcMsg("test", __LINE__, &msg) == -1;
    failures += sendCreateSvcMsg("test", __LINE__, &msg) == -1;
    failures += sendInitSvcMsg("test", __LINE__, &cmd, sizeof(cmd), 2) == -1;
    failures += getNamespaceData("test", __LINE__) == nullptr;
    return failures;
}

TEST_F(TransportTest, StrangerGroupIsRefusedBeforeAnythingIsSent)
{
    startService();
    RawPeer create;
    ASSERT_TRUE(bindPeer(&create, kCreateSocket));
    ASSERT_EQ(4, runAs(0, kStrangerGroup, sendAllAsStranger, nullptr));
    const std::pair<const char *, const char *> senders[] = {
        {"sendZVSvcMsg", "namespace"}, {"sendCreateSvcMsg", "create"}, {"sendInitSvcMsg", "init"}};
    for (const auto &sender : senders)
        EXPECT_EQ(1, countNs('E', sender.first,
                             std::string("Security error, process with uid=0, gid=1234, trying to "
                                         "send message to ") +
                                 sender.second + " service."))
            << sender.first;
    EXPECT_TRUE(readRecord(service).empty());
    pollfd p = {create.fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0)) << "the create service got a request";
}

TEST_F(TransportTest, RequestIsScrambledFromAPrivateCopy)
{
    RawPeer create;
    ASSERT_TRUE(bindPeer(&create, kCreateSocket));
    ASSERT_EQ(0, open_zenvola_svc());
    ServiceMsg msg;
    buildCreateNamespace(&msg, 10);
    ServiceMsg original = msg;
    ASSERT_EQ(0, sendCreateSvcMsg("test", __LINE__, &msg));
    EXPECT_EQ(0, memcmp(&original, &msg, sizeof(msg))) << "the caller's request was scrambled";

    ServiceMsg wire;
    sockaddr_un from;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(wire)), peerReceive(create, &wire, sizeof(wire), &from));
    EXPECT_NE(0, memcmp(&original, &wire, sizeof(wire)));
    xorMsg(reinterpret_cast<char *>(&wire), sizeof(wire), ZV_INIT_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    EXPECT_EQ(0, memcmp(&original, &wire, sizeof(wire)));
}

TEST_F(TransportTest, DisabledNamespacesSilenceServiceSendersButNotInitSender)
{
    startService();
    ASSERT_NE(nullptr, getNamespaceData("test", __LINE__));
    namespaceData->namespacesDisabled = 1;
    RawPeer init;
    ASSERT_TRUE(bindPeer(&init, "/dev/socket/zv/init7"));
    NamespaceTable *table = createNamespaceTable(namespaceData, 7);
    ASSERT_NE(nullptr, table);
    table->initSvcAddr = unixAddress(init.path);
    clearLog();

    ServiceMsg msg;
    buildUmntnetUid(&msg, 7);
    EXPECT_EQ(-1, sendZVSvcMsg("test", __LINE__, &msg));
    /* No wait for the missing create socket either. */
    EXPECT_EQ(-1, sendCreateSvcMsg("test", __LINE__, &msg));
    EXPECT_EQ(0, countNsLines());

    InitCmd cmd;
    buildKillInitProcess(&cmd, 7);
    ASSERT_EQ(0, sendInitSvcMsg("kill_init_process", __LINE__, &cmd, sizeof(cmd), 7));
    InitCmd wire;
    sockaddr_un from;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(wire)), peerReceive(init, &wire, sizeof(wire), &from));
    xorMsg(reinterpret_cast<char *>(&wire), sizeof(wire), ZV_INIT_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    EXPECT_EQ(0, memcmp(&cmd, &wire, sizeof(wire)));
    EXPECT_EQ(1u, readRecord(service).size()) << "only the region request reached the service";
}

TEST_F(TransportTest, CreateSenderWaitsForTheCreateSocketToAppear)
{
    ASSERT_EQ(0, open_zenvola_svc());
    BackgroundCall send;
    startCall(&send, [] {
        ServiceMsg msg;
        buildFreeNamespace(&msg, 10);
        return sendCreateSvcMsg("free_namespace", __LINE__, &msg);
    });
    /* It pauses only after it found the socket missing. */
    EXPECT_TRUE(blockedIn(&send, {SYS_nanosleep, SYS_clock_nanosleep}));
    RawPeer create;
    ASSERT_TRUE(bindPeer(&create, kCreateSocket));
    ASSERT_EQ(0, finishCall(&send));
    ServiceMsg wire;
    sockaddr_un from;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(wire)), peerReceive(create, &wire, sizeof(wire), &from));
}

TEST_F(TransportTest, ServiceSocketNameIsReadOnlyByTheConnectionStep)
{
    startService();
    RawPeer other;
    ASSERT_TRUE(bindPeer(&other, "/dev/socket/zv/otherService"));
    ASSERT_EQ(0, open_zenvola_svc());
    int svcFd = namespaceServiceFd;
    int createFd = namespaceCreateServiceFd;
    int fds = countOpenFds();

    static char otherName[] = "/dev/socket/zv/otherService";
    zvServiceSocketName = otherName;
    ServiceMsg msg;
    buildUmntnetUid(&msg, 2);
    ASSERT_EQ(0, sendZVSvcMsg("test", __LINE__, &msg));
    EXPECT_EQ(1u, waitForRecord(service, 1).size());

    ASSERT_EQ(0, open_zenvola_svc());
    EXPECT_EQ(svcFd, namespaceServiceFd) << "an open socket is kept";
    EXPECT_EQ(createFd, namespaceCreateServiceFd);
    EXPECT_EQ(fds, countOpenFds());
    ASSERT_EQ(0, sendZVSvcMsg("test", __LINE__, &msg));
    ServiceMsg wire;
    sockaddr_un from;
    EXPECT_EQ(static_cast<ssize_t>(sizeof(wire)), peerReceive(other, &wire, sizeof(wire), &from));
    EXPECT_EQ(1u, readRecord(service).size());
}

TEST_F(TransportTest, HalfOpenedConnectionIsClosed)
{
    /* Files under every name the create client's socket could take make its
     * open fail. */
    std::vector<std::string> blockers;
    int id = firstClientId(true);
    do {
        char path[sizeof(sockaddr_un::sun_path)];
        ASSERT_TRUE(formatClientPath(path, ZV_NS_CREATE_SVC_CLIENT_BASE, id));
        /* An earlier test of this process may have left its socket there. */
        unlink(path);
        int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        blockers.push_back(path);
    } while (nextClientId(true, &id));
    int fds = countOpenFds();
    EXPECT_EQ(-1, open_zenvola_svc());
    EXPECT_EQ(-1, namespaceServiceFd);
    EXPECT_EQ(-1, namespaceCreateServiceFd);
    EXPECT_EQ(fds, countOpenFds());
    EXPECT_EQ(nullptr, getNamespaceData("test", __LINE__));
    EXPECT_EQ(1, countNs('E', "getNamespaceData", "Error accessing namespace service."));
    EXPECT_EQ(fds, countOpenFds());
    for (const std::string &blocker : blockers)
        unlink(blocker.c_str());
}

TEST_F(TransportTest, ServiceSocketNameTooLongIsRefusedNotCut)
{
    static std::string longName = std::string(kSocketDir) + "/" + std::string(120, 'x');
    zvServiceSocketName = &longName[0];
    int fds = countOpenFds();
    EXPECT_EQ(-1, open_zenvola_svc());
    EXPECT_EQ(-1, namespaceServiceFd);
    EXPECT_EQ(-1, namespaceCreateServiceFd);
    EXPECT_EQ(fds, countOpenFds());
}

TEST_F(TransportTest, InitAddressFromTheTableIsCheckedBeforeUse)
{
    startService();
    ASSERT_NE(nullptr, getNamespaceData("test", __LINE__));
    NamespaceTable *table = createNamespaceTable(namespaceData, 9);
    ASSERT_NE(nullptr, table);
    InitCmd cmd;
    buildTunCreate(&cmd, 1500);

    table->initSvcAddr = unixAddress("/dev/socket/zv/init9");
    table->initSvcAddr.sun_family = AF_INET;
    EXPECT_EQ(-1, sendInitSvcMsg("test", __LINE__, &cmd, sizeof(cmd), 9));
    EXPECT_EQ(1, countNs('E', "sendInitSvcMsg", std::string("Error sending namespace init service request - ") +
                                                    strerror(EAFNOSUPPORT) + "."));

    table->initSvcAddr.sun_family = AF_UNIX;
    memset(table->initSvcAddr.sun_path, 'a', sizeof(table->initSvcAddr.sun_path));
    EXPECT_EQ(-1, sendInitSvcMsg("test", __LINE__, &cmd, sizeof(cmd), 9));
    EXPECT_EQ(1, countNs('E', "sendInitSvcMsg", std::string("Error sending namespace init service request - ") +
                                                    strerror(ENAMETOOLONG) + "."));

    EXPECT_EQ(-1, sendInitSvcMsg("test", __LINE__, &cmd, sizeof(cmd), 11));
    EXPECT_EQ(1, countNs('W', "getNamespaceTable",
                         "unable to find an allocated namespace table for user 11; it may not be required"));
}

TEST_F(TransportTest, SendFailureIsReportedOnce)
{
    ASSERT_EQ(0, open_zenvola_svc()); /* nobody serves the namespace socket */
    ServiceMsg msg;
    buildUmntnetUid(&msg, 2);
    EXPECT_EQ(-1, sendZVSvcMsg("test", __LINE__, &msg));
    EXPECT_EQ(1, countNs('E', "sendZVSvcMsg", std::string("Error sending namespace service request - ") +
                                                  strerror(ENOENT) + "."));
}

/* A name that cannot be used is refused before the address in use changes:
 * an empty one would be the abstract address "\0", which anyone may bind. */
TEST_F(TransportTest, RefusedServiceNameKeepsThePreviousAddress)
{
    startService();
    ASSERT_EQ(0, open_zenvola_svc());
    static char noNul[sizeof(sockaddr_un::sun_path) + 8];
    memset(noNul, 'n', sizeof(noNul) - 1);
    static std::string tooLong = std::string(kSocketDir) + "/" + std::string(120, 'x');
    static char empty[] = "";
    char *refused[] = {nullptr, empty, noNul, &tooLong[0]};
    ServiceMsg msg;
    buildUmntnetUid(&msg, 2);
    size_t sent = 0;
    for (char *name : refused) {
        SCOPED_TRACE(name == nullptr ? "null" : std::to_string(strlen(name)) + " characters");
        zvServiceSocketName = name;
        EXPECT_EQ(-1, open_zenvola_svc());
        EXPECT_NE(-1, namespaceServiceFd) << "an open socket is kept";
        ASSERT_EQ(0, sendZVSvcMsg("test", __LINE__, &msg));
        ++sent;
        EXPECT_EQ(sent, waitForRecord(service, sent).size()) << "the request went elsewhere";
    }
}

/* No request ever goes to a zeroed address. */
TEST_F(TransportTest, SendWithoutPreparedAddressIsRefused)
{
    bool opened = false;
    ASSERT_TRUE(openClientSocket(&namespaceServiceSocket, &opened));
    ASSERT_TRUE(openClientSocket(&createServiceSocket, &opened));
    RawPeer create;
    ASSERT_TRUE(bindPeer(&create, kCreateSocket));
    ServiceMsg msg;
    buildUmntnetUid(&msg, 2);
    EXPECT_EQ(-1, sendZVSvcMsg("test", __LINE__, &msg));
    EXPECT_EQ(-1, sendCreateSvcMsg("test", __LINE__, &msg));
    std::string reason = std::string(" request - ") + strerror(EDESTADDRREQ) + ".";
    EXPECT_EQ(1, countNs('E', "sendZVSvcMsg", "Error sending namespace service" + reason));
    EXPECT_EQ(1, countNs('E', "sendCreateSvcMsg", "Error sending namespace create service" + reason));
}

bool heldByAnotherThread(pthread_mutex_t *lock)
{
    if (pthread_mutex_trylock(lock) != 0)
        return true;
    pthread_mutex_unlock(lock);
    return false;
}

/* A create sender waiting for its missing service holds only its own
 * socket's lock: traffic to the namespace service goes on meanwhile. */
TEST_F(TransportTest, WaitingCreateSenderDoesNotHoldUpTheNamespaceService)
{
    startService();
    ASSERT_EQ(0, open_zenvola_svc());
    ServiceMsg msg;
    buildCreateNamespace(&msg, 10);
    int createReply = 0;
    BackgroundCall waiter;
    startCall(&waiter, [&] { return createServiceExchange("create_namespace", __LINE__, &msg, ZV_UNBOUNDED, &createReply); });
    /* In the wait for the socket, not merely about to start it. */
    EXPECT_TRUE(blockedIn(&waiter, {SYS_nanosleep, SYS_clock_nanosleep}));
    EXPECT_TRUE(heldByAnotherThread(&createServiceSocket.lock));

    auto exchange = std::async(std::launch::async, [] {
        return requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD);
    });
    bool done = exchange.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    RawPeer create;
    ASSERT_TRUE(bindPeer(&create, kCreateSocket));
    ServiceMsg wire;
    sockaddr_un from;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(wire)), peerReceive(create, &wire, sizeof(wire), &from));
    ASSERT_TRUE(peerReply(create, from, 0));
    EXPECT_EQ(0, finishCall(&waiter));
    EXPECT_EQ(0, createReply);
    ASSERT_TRUE(done) << "the namespace exchange waited for the create service";
    int fd = exchange.get();
    EXPECT_GE(fd, 0);
    close(fd);
}

} // namespace
} // namespace zvtest
