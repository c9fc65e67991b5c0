/* free_namespace and freeNamespaceLibResources. */
#include "placement_fixture.h"

#include <thread>

#include <settings.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

namespace zvtest {
namespace {

constexpr const char kInitService[] = "/dev/socket/zv/initSvc";

class TeardownTest : public PlacementTest {
protected:
    void SetUp() override
    {
        PlacementTest::SetUp();
        startRegion();
    }
    /* The kill command (answered with killReply) and the release request. */
    void serveTeardown(int user, int32_t killReply, bool release = true)
    {
        serveKill(user, killReply);
        if (release)
            serveRelease(user);
    }
    int requestsOf(const std::string &code)
    {
        int count = 0;
        for (const std::string &line : readRecord(service))
            count += line.compare(0, code.size() + 6, "code=" + code + " ") == 0;
        return count;
    }
};

TEST_F(TeardownTest, DisabledNamespacesAreTrueAndSendNothing)
{
    ASSERT_NE(nullptr, allocateSpace(ZV_DEFAULT_SPACE_USER, 4242));
    namespaceData->namespacesDisabled = 1;
    EXPECT_TRUE(free_namespace(0));
    EXPECT_EQ(0, requestsOf("-7"));
    EXPECT_NE(nullptr, getNamespaceTable(namespaceData, ZV_DEFAULT_SPACE_USER));
}

TEST_F(TeardownTest, SpaceWithoutASlotIsFalseAndSendsNothing)
{
    EXPECT_FALSE(free_namespace(98));
    EXPECT_EQ(1, countNs('W', "getNamespaceTable",
                         "unable to find an allocated namespace table for user 3; it may not be required"));
    EXPECT_EQ(1, countNs('I', "free_namespace", "No namespace found for uid 3."));
    EXPECT_EQ(0, requestsOf("-7"));
}

TEST_F(TeardownTest, RefusedKillStillReleasesAndClearsTheDefaultSpace)
{
    bindCreatePeer();
    bindInitPeer(std::string(kInitService) + "2");
    ASSERT_NE(nullptr, allocateSpace(ZV_DEFAULT_SPACE_USER, 4242, initPeer.path));
    EXPECT_EQ(0, runServed([] { return free_namespace(0) ? 0 : 1; },
                           [&] { serveTeardown(ZV_DEFAULT_SPACE_USER, -5); }));
    EXPECT_EQ(1, requestsOf("-7"));
    EXPECT_EQ(1, countNs('E', "free_namespace", "Cannot kill init pid 4242 for uid 2."));
    EXPECT_EQ(nullptr, getNamespaceTable(namespaceData, ZV_DEFAULT_SPACE_USER));
}

TEST_F(TeardownTest, KilledInitIsLoggedWithProcessDebugForUser98)
{
    bindCreatePeer();
    bindInitPeer(std::string(kInitService) + "3");
    ASSERT_NE(nullptr, allocateSpace(3, 4343, initPeer.path));
    namespaceDebug = 1;
    EXPECT_EQ(0, runServed([] { return free_namespace(98) ? 0 : 1; },
                           [&] { serveTeardown(3, SVC_DONE); }));
    EXPECT_EQ(1, countNs('D', "free_namespace", "Killed namespace init pid 4343 for uid 3."));
    EXPECT_EQ(0, countNs('E', "free_namespace", "Cannot kill init pid 4343 for uid 3."));
}

/* Waiting for the socket here would hold tableMutex without limit. */
TEST_F(TeardownTest, MissingCreateSocketIsAFailedReleaseAndTheTeardownGoesOn)
{
    bindInitPeer(std::string(kInitService) + "10");
    ASSERT_NE(nullptr, allocateSpace(10, 4444, initPeer.path));
    EXPECT_EQ(0, runServed([] { return free_namespace(10) ? 0 : 1; },
                           [&] { serveTeardown(10, SVC_DONE, false); }));
    EXPECT_EQ(1, countNs('E', "sendCreateSvcMsg",
                         std::string("Error sending namespace create service request - ") +
                             strerror(ENOENT) + "."));
    EXPECT_EQ(nullptr, getNamespaceTable(namespaceData, 10));
}

TEST_F(TeardownTest, TeardownDropsThisProcessesCachedDescriptorsOfTheSpace)
{
    SpaceInit init;
    ASSERT_TRUE(startSpaceInit(&init));
    bindCreatePeer();
    bindInitPeer(std::string(kInitService) + "2");
    ASSERT_NE(nullptr, allocateSpace(ZV_DEFAULT_SPACE_USER, init.pid, initPeer.path));
    auto placeThenFree = [&] {
        int before = countDescriptors();
        if (!moveto_namespace(ZV_DEFAULT_SPACE_USER, init.pid, 0) ||
            !moveto_namespace(ZV_DEFAULT_SPACE_USER, init.pid, 1) || countDescriptors() != before + 2)
            return 1;
        if (!free_namespace(0))
            return 2;
        return mntNsPids[2] == 0 && pidNsPids[2] == 0 && countDescriptors() == before ? 0 : 3;
    };
    EXPECT_EQ(0, runServed(placeThenFree, [&] { serveTeardown(ZV_DEFAULT_SPACE_USER, SVC_DONE); }));
}

TEST_F(TeardownTest, LibResourcesStayOutsideARootPidOne)
{
    int fd = namespaceServiceFd;
    NamespaceData *data = namespaceData;
    clearLog();
    freeNamespaceLibResources(0);
    EXPECT_EQ(fd, namespaceServiceFd);
    EXPECT_EQ(data, namespaceData);
    EXPECT_EQ(0, countNsLines());
}

/* The test plays the namespace service itself, so that it can change the
 * slot while it answers the unmount request. */
TEST_F(PlacementTest, SlotChangedDuringTheUnmountRequestEndsTheTeardown)
{
    static char rawName[] = "/dev/socket/zv/rawService";
    RawPeer raw;
    ASSERT_TRUE(bindPeer(&raw, rawName));
    zvServiceSocketName = rawName;
    ASSERT_EQ(0, open_zenvola_svc());
    int region = memfd_create("zv-test-region", MFD_CLOEXEC);
    ASSERT_GE(region, 0);
    ASSERT_EQ(0, ftruncate(region, ZV_NAMESPACE_DATA_SIZE));
    int32_t asked = 0;
    std::thread answer([&] {
        PeerRequest request = receiveRequest(raw, ZV_NAMESPACE_SERVICE_KEY);
        asked = request.word(0);
        peerReplyWithFd(raw, request.from, region);
    });
    bool prepared = prepareNamespaceData();
    answer.join();
    close(region);
    ASSERT_TRUE(prepared);
    ASSERT_EQ(ZV_REQ_NAMESPACE_DATA_FD, asked);
    bindInitPeer(std::string(kInitService) + "10");
    NamespaceTable *table = allocateSpace(10, 4444, initPeer.path);
    ASSERT_NE(nullptr, table);
    auto clearWhileUnmounting = [&] {
        PeerRequest unmount = receiveRequest(raw, ZV_NAMESPACE_SERVICE_KEY);
        ASSERT_EQ(ZV_REQ_UMNTNET_UID, unmount.word(0));
        EXPECT_EQ(10, unmount.word(2));
        memset(table, 0, sizeof(*table));
        ASSERT_TRUE(peerReply(raw, unmount.from, 0));
    };
    EXPECT_EQ(0, runServed([] { return free_namespace(10) ? 1 : 0; }, clearWhileUnmounting));
    EXPECT_EQ(1, countNs('E', "free_namespace", "Unable to find namespace init pid for uid 10."));
    EXPECT_TRUE(peerIsQuiet(initPeer));
}

/* A space's init process: root and pid 1 of its own pid namespace. */
int asPidOne(const std::function<int()> &fn)
{
    return runChild([&] {
        if (unshare(CLONE_NEWPID) != 0)
            return 100;
        pid_t pid = fork();
        if (pid == 0)
            _exit(fn() & 0xff);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
    });
}

TEST_F(TeardownTest, LibResourcesOfAnInitProcessGoAndPlacementThenRefuses)
{
    stopService(service);
    resetLibraryState();
    startService();
    EXPECT_EQ(0, asPidOne([] {
        if (getpid() != 1)
            return 1;
        setSpaceId(7);
        if (!prepareNamespaceData())
            return 2;
        struct stat st;
        if (lstat("/dev/socket/zv/nsSvcClient7", &st) != 0)
            return 3;
        freeNamespaceLibResources(7);
        if (namespaceServiceFd != -1 || namespaceData != nullptr)
            return 4;
        if (lstat("/dev/socket/zv/nsSvcClient7", &st) == 0 || errno != ENOENT)
            return 5;
        return set_namespace(appUid(0), 1, "default", "com.example.app") ? 6 : 0;
    }));
    EXPECT_EQ(1, countNs('E', "set_namespace",
                         "Namespace shared data not initialized, disabling namespaces."));
}

TEST_F(TeardownTest, ChildOfAProcessThatChoseItsIdGetsASocketNameOfItsOwn)
{
    resetLibraryState();
    EXPECT_EQ(0, runChild([] {
        setSpaceId(5);
        if (open_zenvola_svc() != 0 ||
            std::string(namespaceServiceSocket.clientAddr.sun_path) != "/dev/socket/zv/nsSvcClient5")
            return 1;
        return runChild([] {
            /* The inherited id, sockets of its own. */
            resetInheritedClientSockets();
            if (open_zenvola_svc() != 0)
                return 1;
            std::string id = std::to_string(-(getpid() + 1));
            std::string own = "/dev/socket/zv/nsSvcClient" + id;
            std::string create = "/dev/socket/zv/nsCreateSvcClient" + id;
            return std::string(namespaceServiceSocket.clientAddr.sun_path) == own &&
                           std::string(createServiceSocket.clientAddr.sun_path) == create
                       ? 0
                       : 2;
        });
    }));
}

} // namespace
} // namespace zvtest
