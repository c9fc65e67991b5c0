/* set_namespace's decision procedure against the stand-in namespace
 * service, a bare create-service peer that allocates the slot itself, and a
 * real init process whose namespaces are joined. */
#include "placement_fixture.h"

#include "namespaces/namespace_sync.h"

#include <settings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

namespace zvtest {
namespace {

constexpr const char kApp[] = "com.example.app";
constexpr const char kInitService[] = "/dev/socket/zv/initSvc2";

void writeUserXml(int userId, const std::string &flags)
{
    mkdir("/data/system", 0755);
    mkdir("/data/system/users", 0755);
    std::string path = "/data/system/users/" + std::to_string(userId) + ".xml";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string text = "<user id=\"" + std::to_string(userId) + "\" flags=\"" + flags + "\" />\n";
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
}

int slotsInUse()
{
    int count = 0;
    for (const NamespaceTable &table : namespaceData->tables)
        count += table.inUse != 0;
    return count;
}

class SetNamespaceTest : public PlacementTest {
protected:
    void SetUp() override
    {
        PlacementTest::SetUp();
        startRegion();
    }
    /* Serves one create request for user: allocates the slot when asked,
     * then replies. */
    void serveCreate(int user, int32_t reply, bool allocate = true)
    {
        PeerRequest request = receiveRequest(createPeer, ZV_INIT_SERVICE_KEY);
        ASSERT_EQ(16, request.length);
        EXPECT_EQ(ZV_REQ_CREATE_NAMESPACE, request.word(0));
        EXPECT_EQ(0, request.word(1));
        EXPECT_EQ(user, request.word(2));
        if (allocate) {
            ASSERT_NE(nullptr, allocateSpace(user, init.pid, initPeer.path));
        }
        ASSERT_TRUE(peerReply(createPeer, request.from, reply));
    }
    std::vector<std::string> recordedCodes(const std::string &code)
    {
        std::vector<std::string> found;
        for (const std::string &line : readRecord(service))
            if (line.compare(0, code.size() + 6, "code=" + code + " ") == 0)
                found.push_back(line);
        return found;
    }
    SpaceInit init;
};

TEST_F(SetNamespaceTest, EligibilityOfLabelsAndForcedRootPackages)
{
    ASSERT_NE(nullptr, allocateSpace(ZV_DEFAULT_SPACE_USER, getpid()));
    namespaceDebug = 1;
    const struct {
        const char *seinfo;
        const char *appName;
        bool placed;
    } cases[] = {
        {"sel_app", nullptr, true},
        {"sel_", kApp, true},
        {"default", kApp, true},
        {"default:privapp", kApp, true},
        {"default:privappx", kApp, false},
        {"defaultx", kApp, false},
        {"platform", kApp, false},
        {"se_app", kApp, false},
        {nullptr, kApp, false},
        {nullptr, nullptr, false},
        {"default", "com.android.dialer", false},
        {"default", "com.android.dialer.extra", false},
        {"default", "com.android.dial", true},
        {"sel_x", "com.android.cts.accessibilityservice", false},
        {"sel_x", "com.google.android.partnersetupmore", false},
        {"sel_x", "com.google.android.setupwizar", true},
    };
    for (const auto &c : cases) {
        clearLog();
        /* nsType 3 is found and reported without joining anything. */
        EXPECT_EQ(c.placed, set_namespace(appUid(0), 3, c.seinfo, c.appName))
            << (c.seinfo ? c.seinfo : "(null)") << " " << (c.appName ? c.appName : "(null)");
        int ignored = countNs('D', "set_namespace",
                              std::string("Application ") + (c.appName ? c.appName : "(null)") +
                                  ", uid " + std::to_string(appUid(0)) + ", seinfo " +
                                  (c.seinfo ? c.seinfo : "(null)") + ", ignored.");
        EXPECT_EQ(c.placed ? 0 : 1, ignored) << (c.appName ? c.appName : "(null)");
    }
    EXPECT_TRUE(forcePkgInRootNamespace("com.android.cts.media.x"));
    EXPECT_FALSE(forcePkgInRootNamespace("com.android.cts"));
}

TEST_F(SetNamespaceTest, User99IsNeverPlacedAndSaysNothing)
{
    ASSERT_NE(nullptr, allocateSpace(99, getpid()));
    ASSERT_NE(nullptr, allocateSpace(ZV_DEFAULT_SPACE_USER, getpid()));
    namespaceDebug = 1;
    clearLog();
    EXPECT_FALSE(set_namespace(appUid(99), 3, "default", kApp));
    EXPECT_FALSE(set_namespace(appUid(99), 3, nullptr, nullptr));
    EXPECT_EQ(0, countNsLines());
}

TEST_F(SetNamespaceTest, SpaceComesFromTheUserNumberOnlyWhenBothFlagsAreSet)
{
    writeUserXml(0, "268435456");
    writeUserXml(98, "268435456");
    writeUserXml(10, "-1");
    writeUserXml(12, "0");
    const int pids[] = {0, 0, 4002, 4003, 0, 0, 0, 0, 0, 0, 4010};
    for (int user : {2, 3, 10})
        ASSERT_NE(nullptr, allocateSpace(user, pids[user]));
    const struct {
        int userId;
        int space;
    } cases[] = {{0, 2}, {98, 3}, {10, 10}, {11, 2}, {12, 2}};
    for (const auto &c : cases) {
        clearLog();
        EXPECT_TRUE(set_namespace(appUid(c.userId), 3, "default", kApp));
        EXPECT_EQ(1, countNs('D', "set_namespace",
                             "Found namespace pid " + std::to_string(pids[c.space]) +
                                 " for app uid " + std::to_string(appUid(c.userId)) + ", user " +
                                 std::to_string(c.space) + "."))
            << "user " << c.userId;
    }
}

TEST_F(SetNamespaceTest, DisabledNamespacesPlaceNothingAndSendNothing)
{
    bindCreatePeer();
    namespaceData->namespacesDisabled = 1;
    namespaceDebug = 1;
    EXPECT_FALSE(set_namespace(appUid(0), 1, "default", kApp));
    EXPECT_EQ(1, countNs('D', "set_namespace",
                         std::string("Namespaces disabled, app ") + kApp + ", process " +
                             std::to_string(getpid()) + " not placed in a namespace."));
    EXPECT_TRUE(peerIsQuiet(createPeer));
}

TEST_F(SetNamespaceTest, FirstPlacementCreatesTheSpaceAndASecondSendsNothing)
{
    ASSERT_TRUE(startSpaceInit(&init));
    bindCreatePeer();
    bindInitPeer(kInitService);
    unsigned long initMnt = namespaceInode(std::to_string(init.pid), "mnt");
    auto placed = [&] {
        if (!set_namespace(appUid(0), 1, "default", kApp))
            return 1;
        return namespaceInode("self", "mnt") == initMnt ? 0 : 2;
    };
    EXPECT_EQ(0, runServed(placed, [&] { serveCreate(ZV_DEFAULT_SPACE_USER, 0); }));
    EXPECT_EQ(1, countNs('D', "set_namespace",
                         "Created namespace pid " + std::to_string(init.pid) + " for app uid " +
                             std::to_string(appUid(0)) + ", user 2."));
    /* Network namespaces are off after initialisation: only the create request. */
    EXPECT_TRUE(recordedCodes("-6").empty());
    EXPECT_TRUE(recordedCodes("-20").empty());
    EXPECT_EQ(0, runChild(placed));
    EXPECT_TRUE(peerIsQuiet(createPeer));
    EXPECT_EQ(1, slotsInUse());
}

TEST_F(SetNamespaceTest, CreationWithNetworkNamespacesSetsUpTheSpaceNetwork)
{
    ASSERT_TRUE(startSpaceInit(&init));
    bindCreatePeer();
    namespaceData->netNamespacesDisabled = 0;
    EXPECT_EQ(0, runServed([] { return set_namespace(appUid(10), 3, "sel_a", kApp) ? 0 : 1; },
                           [&] { serveCreate(ZV_DEFAULT_SPACE_USER, 0); }));
    std::string args = " arg1=" + std::to_string(init.pid) + " arg2=2 arg3=0 ";
    ASSERT_EQ(1u, recordedCodes("-6").size());
    EXPECT_NE(std::string::npos, recordedCodes("-6")[0].find(args));
    ASSERT_EQ(1u, recordedCodes("-20").size());
    EXPECT_NE(std::string::npos, recordedCodes("-20")[0].find(args));
}

/* The services see the teardown of a failed creation in its order:
 * network unmount, kill of the init process, release, and the slot goes. */
TEST_F(SetNamespaceTest, FailedCreationTearsTheSpaceDownInOrder)
{
    ASSERT_TRUE(startSpaceInit(&init));
    bindCreatePeer();
    bindInitPeer(kInitService);
    auto serve = [&] {
        serveCreate(ZV_DEFAULT_SPACE_USER, 7);
        /* The unmount request came first. */
        serveKill(ZV_DEFAULT_SPACE_USER, SVC_DONE,
                  [&] { EXPECT_EQ(1u, recordedCodes("-7").size()); });
        serveRelease(ZV_DEFAULT_SPACE_USER,
                     [] { EXPECT_EQ(1, slotsInUse()) << "cleared before the release"; });
    };
    EXPECT_EQ(0, runServed([] { return set_namespace(appUid(0), 1, "default", kApp) ? 1 : 0; }, serve));
    EXPECT_EQ(0, slotsInUse());
    EXPECT_EQ(1, countNs('E', "set_namespace", "Error creating namespace - 7"));
    EXPECT_TRUE(peerIsQuiet(createPeer));
}

TEST_F(SetNamespaceTest, CreateReplyOfZeroWithoutASlotIsAFailedCreation)
{
    bindCreatePeer();
    EXPECT_EQ(0, runServed([] { return set_namespace(appUid(0), 1, "default", kApp) ? 1 : 0; },
                           [&] { serveCreate(ZV_DEFAULT_SPACE_USER, 0, false); }));
    EXPECT_EQ(1, countNs('E', "set_namespace", "Error creating namespace - -1"));
    EXPECT_EQ(1, countNs('I', "free_namespace", "No namespace found for uid 2."));
    EXPECT_TRUE(peerIsQuiet(createPeer));
}

TEST_F(SetNamespaceTest, FailedNetworkSetUpIsAFailedCreation)
{
    stopService(service);
    resetLibraryState();
    startRegion({"--reply", "-20=3"});
    ASSERT_TRUE(startSpaceInit(&init));
    bindCreatePeer();
    bindInitPeer(kInitService);
    namespaceData->netNamespacesDisabled = 0;
    auto serve = [&] {
        serveCreate(ZV_DEFAULT_SPACE_USER, 0);
        serveKill(ZV_DEFAULT_SPACE_USER, SVC_DONE);
        serveRelease(ZV_DEFAULT_SPACE_USER);
    };
    EXPECT_EQ(0, runServed([] { return set_namespace(appUid(0), 1, "default", kApp) ? 1 : 0; }, serve));
    EXPECT_EQ(1, countNs('E', "set_namespace", "Error creating namespace - 3"));
    EXPECT_EQ(0, slotsInUse());
}

/* The placement waits for the create service's socket without the table
 * mutex, and finds the space that another process created meanwhile. */
TEST_F(SetNamespaceTest, MissingCreateSocketIsAwaitedWithoutTheTableMutex)
{
    ASSERT_TRUE(startSpaceInit(&init));
    pid_t child = startChild([] { return set_namespace(appUid(0), 3, "default", kApp) ? 0 : 1; });
    ASSERT_EQ(1, waitForLog([] {
        return countNsPrefix('D', "set_namespace", "Searching for namespace init pid");
    }));
    ASSERT_TRUE(lockTableMutex(namespaceData, "test"));
    ASSERT_NE(nullptr, allocateSpace(ZV_DEFAULT_SPACE_USER, init.pid));
    unlockTableMutex(namespaceData, "test");
    bindCreatePeer();
    EXPECT_EQ(0, waitChild(child));
    EXPECT_TRUE(peerIsQuiet(createPeer));
    EXPECT_EQ(1, countNs('D', "set_namespace",
                         "Found namespace pid " + std::to_string(init.pid) + " for app uid " +
                             std::to_string(appUid(0)) + ", user 2."));
}

} // namespace
} // namespace zvtest
