/*
 * Placement and teardown when a process dies or a service falls silent:
 * a holder of tableMutex killed while it waits for any reply under it is
 * recovered by the next placement of another process; a silent service
 * holds the other placements up for the reply bound at most; a cached
 * descriptor never joins a torn-down space whose init pid came back; and
 * only a space's init is ever joined.
 */
#include "lock_holder.h"
#include "placement_fixture.h"

#include "common/deadline.h"
#include "namespaces/table_lock.h"

#include <settings.h>
#include <zv_space_users.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <string>
#include <thread>
#include <vector>

namespace zvtest {
namespace {

constexpr const char kApp[] = "com.example.app";
/* The kernel refuses a mount namespace to a multi-threaded process, which
 * every process is under ThreadSanitizer: there these placements join pid
 * namespaces (a process's pid_for_children is then its space init's pid). */
#if defined(__SANITIZE_THREAD__)
constexpr int kJoinType = 0;
constexpr const char kJoinKind[] = "pid";
constexpr const char kJoinedEntry[] = "pid_for_children";
constexpr const char kInitEntry[] = "pid";
#else
constexpr int kJoinType = 1;
constexpr const char kJoinKind[] = "mnt";
constexpr const char kJoinedEntry[] = "mnt";
constexpr const char kInitEntry[] = "mnt";
#endif
constexpr int kNewSpace = 10;      /* created (or torn down) by the holder */
constexpr int kExistingSpace = 12; /* where the other placements go */
constexpr const char kInitServiceOf10[] = "/dev/socket/zv/initSvc10";
/* How long the next placement may wait for a dead holder's lock. */
constexpr long long kRecoveryMs = ZV_LOCK_WAIT_BOUND_MS + 1000;

/* True once the stand-in's record holds a request with this code. */
bool recorded(const ServiceProcess &service, int code)
{
    std::string prefix = "code=" + std::to_string(code) + " ";
    for (int waited = 0; waited < kPeerTimeoutMs; waited += 10) {
        for (const std::string &line : readRecord(service))
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        usleep(10000);
    }
    return false;
}

class RobustnessTest : public PlacementTest {
protected:
    void SetUp() override
    {
        PlacementTest::SetUp();
        ASSERT_TRUE(zv_mark_space_user(kNewSpace));
        ASSERT_TRUE(zv_mark_space_user(kExistingSpace));
    }
    void TearDown() override
    {
        zvReplyBoundMs = ZV_REPLY_BOUND_MS;
        PlacementTest::TearDown();
    }
    /* The region from a stand-in with these replies, and space 12 alive. */
    void startWith(const std::vector<std::string> &args)
    {
        startRegion(args);
        ASSERT_TRUE(startSpaceInit(&existing));
        ASSERT_NE(nullptr, allocateSpace(kExistingSpace, existing.pid));
        existingMnt = namespaceInode(std::to_string(existing.pid), kInitEntry);
    }
    /* In another process: a placement into space 12, which must land there
     * within `withinMs`. 0 on success. */
    int placeIntoExisting(long long withinMs)
    {
        unsigned long expected = existingMnt;
        return runChild([expected, withinMs] {
            long long start = monotonicMs();
            if (!set_namespace(appUid(kExistingSpace), kJoinType, "sel_app", kApp))
                return 1;
            if (monotonicMs() - start > withinMs)
                return 2;
            return namespaceInode("self", kJoinedEntry) == expected ? 0 : 3;
        });
    }
    SpaceInit existing;
    SpaceInit created;
    unsigned long existingMnt = 0;
};

/* The holder dies at each reply it waits for under tableMutex; the next
 * placement from another process takes the lock over and lands. */
enum class WaitsFor { Create, Mntbndnet, NetnsConnect, Umntnet, KillInit, Release };

struct HolderCase {
    WaitsFor at;
    const char *name;
    std::vector<std::string> args; /* of the stand-in namespace service */
};

/* Shown by its name, not its bytes (padding included). */
void PrintTo(const HolderCase &holderCase, std::ostream *out)
{
    *out << holderCase.name;
}

class HolderKilledTest : public RobustnessTest, public ::testing::WithParamInterface<HolderCase> {
protected:
    bool creating() const
    {
        WaitsFor at = GetParam().at;
        return at == WaitsFor::Create || at == WaitsFor::Mntbndnet || at == WaitsFor::NetnsConnect;
    }
    /* Serves what comes before the holder's wait, and sees it wait. */
    void serveUpToTheWait()
    {
        WaitsFor at = GetParam().at;
        if (creating()) {
            PeerRequest create = receiveRequest(createPeer, ZV_INIT_SERVICE_KEY);
            ASSERT_EQ(ZV_REQ_CREATE_NAMESPACE, create.word(0));
            if (at == WaitsFor::Create)
                return;
            ASSERT_TRUE(startSpaceInit(&created));
            ASSERT_NE(nullptr, allocateSpace(kNewSpace, created.pid, kInitServiceOf10));
            ASSERT_TRUE(peerReply(createPeer, create.from, 0));
            ASSERT_TRUE(recorded(service, at == WaitsFor::Mntbndnet ? ZV_REQ_MNTBNDNET_UID
                                                                    : ZV_REQ_NETNS_CONNECT_SETUP));
        } else if (at == WaitsFor::Umntnet) {
            ASSERT_TRUE(recorded(service, ZV_REQ_UMNTNET_UID));
        } else {
            PeerRequest kill = receiveRequest(initPeer, ZV_INIT_SERVICE_KEY);
            ASSERT_EQ(ZV_CMD_KILL_INIT_PROCESS, kill.word(0));
            if (at == WaitsFor::KillInit)
                return;
            ASSERT_TRUE(peerReply(initPeer, kill.from, SVC_DONE));
            PeerRequest release = receiveRequest(createPeer, ZV_INIT_SERVICE_KEY);
            ASSERT_EQ(ZV_REQ_FREE_NAMESPACE, release.word(0));
        }
    }
};

TEST_P(HolderKilledTest, NextPlacementOfAnotherProcessTakesTheLockOverAndLands)
{
    startWith(GetParam().args);
    bindCreatePeer();
    bindInitPeer(kInitServiceOf10);
    bool create = creating();
    namespaceData->netNamespacesDisabled = create ? 0 : 1;
    if (!create) {
        ASSERT_NE(nullptr, allocateSpace(kNewSpace, existing.pid, kInitServiceOf10));
    }
    pid_t holder = startChild([create] {
        if (create)
            return set_namespace(appUid(kNewSpace), kJoinType, "sel_app", kApp) ? 0 : 1;
        return free_namespace(kNewSpace) ? 0 : 1;
    });
    ASSERT_GT(holder, 1);
    serveUpToTheWait();
    killHolder(holder);
    clearLog();
    EXPECT_EQ(0, placeIntoExisting(kRecoveryMs));
    EXPECT_EQ(1, countNsPrefix('W', "set_namespace",
                               "Took over the namespace table mutex from process " +
                                   std::to_string(holder) + ","));
}

INSTANTIATE_TEST_SUITE_P(
    EachReplyUnderTheTableLock, HolderKilledTest,
    ::testing::Values(HolderCase{WaitsFor::Create, "create_namespace", {}},
                      HolderCase{WaitsFor::Mntbndnet, "mntbndnet_uid", {"--reply", "-6=none"}},
                      HolderCase{WaitsFor::NetnsConnect, "netns_connect_setup", {"--reply", "-20=none"}},
                      HolderCase{WaitsFor::Umntnet, "umntnet_uid", {"--reply", "-7=none"}},
                      HolderCase{WaitsFor::KillInit, "kill_init_process", {}},
                      HolderCase{WaitsFor::Release, "free_namespace_request", {}}),
    [](const ::testing::TestParamInfo<HolderCase> &param) { return std::string(param.param.name); });

/* A create service that takes the request and never answers: the placing
 * process gives up after the reply bound and tears down; placements into
 * other spaces wait for that at most, and the silent peer's later answer
 * shifts nothing. */
TEST_F(RobustnessTest, SilentCreateServiceHoldsOtherPlacementsUpForTheReplyBoundAtMost)
{
    startWith({});
    bindCreatePeer();
    pid_t placer = startChild([] {
        long long start = monotonicMs();
        bool placed = set_namespace(appUid(kNewSpace), kJoinType, "sel_app", kApp);
        long long took = monotonicMs() - start;
        return placed ? 1 : took >= ZV_REPLY_BOUND_MS && took < ZV_LOCK_WAIT_BOUND_MS ? 0 : 2;
    });
    PeerRequest create = receiveRequest(createPeer, ZV_INIT_SERVICE_KEY);
    ASSERT_EQ(ZV_REQ_CREATE_NAMESPACE, create.word(0));
    std::vector<pid_t> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(startChild([this] { return placeIntoExisting(ZV_LOCK_WAIT_BOUND_MS); }));
    for (pid_t other : others)
        EXPECT_EQ(0, waitChild(other));
    EXPECT_EQ(0, waitChild(placer));
    EXPECT_EQ(1, countNs('E', "recv_zvService_common",
                         "Error receiving namespaceService message - no reply from the create "
                         "service to create_namespace within " +
                             std::to_string(ZV_REPLY_BOUND_MS) + " ms."));
    EXPECT_EQ(1, countNs('E', "set_namespace", "Error creating namespace - -1"));
}

/* A namespace service silent on umntnet_uid: the teardown goes on to its
 * next step after the reply bound, and placements elsewhere go on. */
TEST_F(RobustnessTest, SilentNamespaceServiceOnTheUnmountDelaysTheTeardownByTheBoundOnly)
{
    startWith({"--reply", "-7=none"});
    bindCreatePeer();
    bindInitPeer(kInitServiceOf10);
    ASSERT_NE(nullptr, allocateSpace(kNewSpace, existing.pid, kInitServiceOf10));
    pid_t teardown = startChild([] { return free_namespace(kNewSpace) ? 0 : 1; });
    ASSERT_TRUE(recorded(service, ZV_REQ_UMNTNET_UID));
    pid_t other = startChild([this] { return placeIntoExisting(ZV_LOCK_WAIT_BOUND_MS); });
    serveKill(kNewSpace, SVC_DONE);
    serveRelease(kNewSpace);
    EXPECT_EQ(0, waitChild(teardown));
    EXPECT_EQ(0, waitChild(other));
    EXPECT_EQ(nullptr, getNamespaceTable(namespaceData, kNewSpace));
}

/* One process: a thread waits for a silent init service's acknowledgement
 * (holding initSvcMsgMutex and its socket's lock), another tears a space
 * down under tableMutex and needs that socket. The teardown fails those
 * exchanges after the bound and ends; nobody else is held up for longer. */
TEST_F(RobustnessTest, SocketLockHeldByASilentCommandDoesNotFreezeATeardownOfTheSameProcess)
{
    startWith({});
    bindCreatePeer();
    bindInitPeer(kInitServiceOf10);
    ASSERT_NE(nullptr, allocateSpace(kNewSpace, existing.pid, kInitServiceOf10));
    int underWay[2];
    ASSERT_EQ(0, pipe2(underWay, O_CLOEXEC));
    pid_t process = startChild([&underWay] {
        std::thread command([] { tunSetDnsServers(kNewSpace, "tun0", "10.0.0.1", "example"); });
        /* The command waits for its first acknowledgement. */
        char c;
        if (read(underWay[0], &c, 1) != 1)
            return 2;
        long long start = monotonicMs();
        bool torn = free_namespace(kNewSpace);
        long long took = monotonicMs() - start;
        command.detach();
        return torn && took < ZV_LOCK_WAIT_BOUND_MS ? 0 : 1;
    });
    PeerRequest preamble = receiveRequest(initPeer, ZV_INIT_SERVICE_KEY);
    ASSERT_EQ(ZV_CMD_TUN_SET_DNS_SERVERS, preamble.word(0));
    ASSERT_EQ(1, write(underWay[1], "u", 1));
    close(underWay[0]);
    close(underWay[1]);
    /* The release goes out on the create socket, which nothing holds. */
    std::thread release([this] { serveRelease(kNewSpace); });
    EXPECT_EQ(0, placeIntoExisting(ZV_LOCK_WAIT_BOUND_MS));
    release.join();
    EXPECT_EQ(0, waitChild(process));
    EXPECT_EQ(nullptr, getNamespaceTable(namespaceData, kNewSpace));
}

/* Space 10's init pid comes back for the space made after its teardown: a
 * process that joined the first space through its cache joins the second,
 * not the torn-down one its descriptor still holds. */
TEST_F(RobustnessTest, CachedDescriptorIsNotUsedForASpaceWhoseInitPidWasReused)
{
    startRegion();
    /* A pid namespace of the test's own, so that the next pid can be chosen. */
    EXPECT_EQ(0, runChild([] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            return 100;
        pid_t world = fork();
        if (world != 0)
            return world > 0 ? waitChild(world) : 101;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(102);
        auto makeSpace = [](SpaceInit *init) {
            if (!startSpaceInit(init) || !lockTableMutex(namespaceData, "test"))
                return false;
            NamespaceTable *table = allocateSpace(kNewSpace, init->pid);
            if (table != nullptr)
                advanceSlotGeneration(namespaceData, table); /* as a successful creation does */
            unlockTableMutex(namespaceData, "test");
            return table != nullptr;
        };
        SpaceInit first;
        if (!makeSpace(&first))
            _exit(103);
        pid_t reused = first.pid;
        int step[2], done[2];
        if (pipe(step) != 0 || pipe(done) != 0)
            _exit(104);
        pid_t app = fork();
        if (app == 0) {
            char c;
            if (!set_namespace(appUid(kNewSpace), kJoinType, "sel_app", kApp))
                _exit(1);
            if (write(done[1], "j", 1) != 1 || read(step[0], &c, 1) != 1)
                _exit(2);
            bool placed = set_namespace(appUid(kNewSpace), kJoinType, "sel_app", kApp);
            unsigned long mine = namespaceInode("self", kJoinedEntry);
            _exit(placed ? (write(done[1], &mine, sizeof(mine)) == sizeof(mine) ? 0 : 4) : 3);
        }
        char c;
        if (read(done[0], &c, 1) != 1)
            _exit(105);
        free_namespace(kNewSpace);
        endSpaceInit(&first);
        /* The next pid handed out is the first init's again. */
        FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (last == nullptr || fprintf(last, "%d", reused - 1) < 0 || fclose(last) != 0)
            _exit(106);
        SpaceInit second;
        if (!makeSpace(&second))
            _exit(107);
        if (second.pid != reused)
            _exit(108);
        unsigned long expected = namespaceInode(std::to_string(second.pid), kInitEntry);
        unsigned long joined = 0;
        if (write(step[1], "n", 1) != 1 || read(done[0], &joined, sizeof(joined)) != sizeof(joined))
            _exit(109);
        int status = waitChild(app);
        _exit(status != 0 ? 110 + status : joined == expected ? 0 : 120);
    }));
}

/* A process that merely has a slot's initPid is not joined, nothing is
 * sent, and nothing is created. */
TEST_F(RobustnessTest, OnlyASpacesInitIsJoined)
{
    startRegion();
    bindCreatePeer();
    pid_t unrelated = startHolder([] { return true; });
    ASSERT_GT(unrelated, 1);
    /* The init's name, but pid 1 of nothing. */
    SpaceInit impostor;
    ASSERT_TRUE(startSpaceInit(&impostor, kNamespaceInitName, false, false));
    for (pid_t forged : {unrelated, impostor.pid}) {
        SCOPED_TRACE(forged);
        NamespaceTable *table = allocateSpace(kNewSpace, forged);
        ASSERT_NE(nullptr, table);
        clearLog();
        EXPECT_EQ(0, runChild([] { return set_namespace(appUid(kNewSpace), kJoinType, "sel_app", kApp) ? 1 : 0; }));
        EXPECT_EQ(1, countNs('E', "getCachedFd",
                             "Process " + std::to_string(forged) +
                                 " is not a space's init: not joining its " + kJoinKind +
                                 " namespace."));
        EXPECT_TRUE(peerIsQuiet(createPeer));
        freeNamespaceTable(namespaceData, kNewSpace);
    }
    killHolder(unrelated);
}

} // namespace
} // namespace zvtest
