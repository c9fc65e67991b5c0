/*
 * Placement end to end: real spaces made by the create service, joined by
 * the library in forked children.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <libnamespaces.h>

#include "spaces_fixture.h"

namespace zvtest {
namespace {

constexpr int kDefaultSpace = 2;

/* Child exit codes, so that a failure says which check failed. */
enum ChildResult {
    kOk = 0,
    kNotPlaced = 10,
    kNoSlot,
    kNotTheInit,
    kWrongMountNamespace,
    kStillInHostNamespace,
    kForkFailed,
    kWrongPidNamespace,
    kSamePid,
    kWrongNsPid,
    kPlacedAfterFailure,
    kNotTheSpacesProc,
};

int count(const std::vector<int> &codes, int code)
{
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

/* set_namespace into the mount namespace, then the proof from /proc that
 * the process sits in the mount namespace of the init of space. The space
 * has a /proc of its own, so the host's pids are looked up through the
 * host's /proc opened before the join, and in the space's own /proc pid 1
 * is that same init. */
int placeIntoMountNamespace(int userId, unsigned long hostMnt, int space)
{
    int hostProc = openHostProc();
    if (hostProc < 0)
        return kForkFailed;
    int result = kOk;
    int initPid = 0;
    unsigned long joined = 0;
    if (!set_namespace(appUid(userId), kMntNs, kSeinfo, kAppName))
        result = kNotPlaced;
    else if ((initPid = slotInitPid(space)) <= 0)
        result = kNoSlot;
    else if (!isSpaceInitIn(hostProc, initPid))
        result = kNotTheInit;
    else if ((joined = nsInodeIn(hostProc, 0, "mnt")) != nsInodeIn(hostProc, initPid, "mnt"))
        result = kWrongMountNamespace;
    else if (joined == hostMnt)
        result = kStillInHostNamespace;
    else if (nsInode(1, "mnt") != joined)
        result = kNotTheSpacesProc;
    close(hostProc);
    return result;
}

TEST_F(SpacesTest, MountPlacementJoinsTheSpaceInitsMountNamespace)
{
    unsigned long hostMnt = nsInode(0, "mnt");
    EXPECT_EQ(runChild([&] { return placeIntoMountNamespace(0, hostMnt, kDefaultSpace); }), kOk);
    /* The test process itself never moved. */
    EXPECT_EQ(nsInode(0, "mnt"), hostMnt);
}

/* Joining a pid namespace moves only the children forked afterwards. */
int placeIntoPidNamespace(int userId)
{
    pid_t ownPid = getpid();
    if (!set_namespace(appUid(userId), kPidNs, kSeinfo, kAppName))
        return kNotPlaced;
    int initPid = slotInitPid(spaceNumber(userId));
    if (initPid <= 0)
        return kNoSlot;
    if (getpid() != ownPid || nsInode(0, "pid") == nsInode(initPid, "pid"))
        return kWrongPidNamespace;
    /* The placed process itself is no process of the space (a miss, asked
     * of the service); this also maps the PidTable before the child exists. */
    if (get_ns_pid(userId, 0, ownPid) != 0)
        return kWrongNsPid;
    int report[2];
    int hold[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
        return kForkFailed;
    pid_t child = fork();
    if (child < 0)
        return kForkFailed;
    if (child == 0) {
        close(report[0]);
        close(hold[1]);
        pid_t inside = getpid();
        char byte;
        ssize_t ignored = write(report[1], &inside, sizeof(inside));
        (void)ignored;
        /* Stays until the parent has looked at it. */
        ignored = read(hold[0], &byte, 1);
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    pid_t inside = 0;
    int result = kOk;
    if (read(report[0], &inside, sizeof(inside)) != sizeof(inside))
        result = kForkFailed;
    else if (nsInode(child, "pid") != nsInode(initPid, "pid"))
        result = kWrongPidNamespace;
    else if (inside == child)
        result = kSamePid;
    else if (get_ns_pid(userId, 0, child) != inside || get_ns_pid(userId, 0, child) != inside)
        result = kWrongNsPid; /* first asked of the service, then from the table */
    close(hold[1]);
    close(report[0]);
    waitpid(child, nullptr, 0);
    return result;
}

TEST_F(SpacesTest, PidPlacementPutsLaterChildrenIntoTheSpacesPidNamespace)
{
    EXPECT_EQ(runChild([] { return placeIntoPidNamespace(0); }), kOk);
    /* Two misses (the placed process, the new child); the repeated lookup
     * was answered from the table the service refreshed. */
    EXPECT_EQ(count(recordedCodes(services_), ZV_REQ_SEND_PID), 2);
}

/* The kernel refuses a mount namespace to a process with a second thread
 * (EINVAL): the placement must say so, not report success. */
TEST_F(SpacesTest, MountPlacementFailsWhileTheProcessHasASecondThread)
{
    unsigned long hostMnt = nsInode(0, "mnt");
    EXPECT_EQ(runChild([&] {
                  int gate[2];
                  if (pipe2(gate, O_CLOEXEC) != 0)
                      return kForkFailed;
                  std::thread second([&] {
                      char byte;
                      ssize_t ignored = read(gate[0], &byte, 1);
                      (void)ignored;
                  });
                  bool placed = set_namespace(appUid(0), kMntNs, kSeinfo, kAppName);
                  close(gate[1]);
                  second.join();
                  if (placed)
                      return kPlacedAfterFailure;
                  return nsInode(0, "mnt") == hostMnt ? kOk : kWrongMountNamespace;
              }),
              kOk);
    EXPECT_EQ(countLogContaining("Can not join mnt namespace"), 1);
}

TEST_F(SpacesTest, FirstPlacementCreatesTheSpaceAndASecondProcessSendsNothing)
{
    unsigned long hostMnt = nsInode(0, "mnt");
    ASSERT_EQ(runChild([&] { return placeIntoMountNamespace(0, hostMnt, kDefaultSpace); }), kOk);
    std::vector<int> afterFirst = recordedCodes(services_);
    ASSERT_EQ(count(afterFirst, ZV_REQ_CREATE_NAMESPACE), 1);

    EXPECT_EQ(runChild([&] { return placeIntoMountNamespace(0, hostMnt, kDefaultSpace); }), kOk);
    std::vector<int> afterSecond = recordedCodes(services_);
    /* The second process only fetched the region; no service heard of the
     * space again. */
    std::vector<int> added(afterSecond.begin() + afterFirst.size(), afterSecond.end());
    EXPECT_EQ(added, std::vector<int>({ZV_REQ_NAMESPACE_DATA_FD}));
}

TEST_F(SpacesTest, SpaceUsersGetTheirOwnSpaceAndOthersTheDefault)
{
    markSpaceUser(10);
    markSpaceUser(98);
    unsigned long hostMnt = nsInode(0, "mnt");
    /* User 11 is no space user: its apps go to the default space. */
    const std::pair<int, int> userSpaces[] = {{10, 10}, {98, 3}, {11, kDefaultSpace}};
    for (const auto &userSpace : userSpaces) {
        SCOPED_TRACE(userSpace.first);
        EXPECT_EQ(runChild([&] {
                      return placeIntoMountNamespace(userSpace.first, hostMnt, userSpace.second);
                  }),
                  kOk);
    }
    EXPECT_EQ(runChild([] {
                  return (slotCount(10) == 1 && slotCount(3) == 1 &&
                          slotCount(kDefaultSpace) == 1 && slotCount(11) == 0)
                             ? 0
                             : 1;
              }),
              0);
}

int placementFails(int userId)
{
    return set_namespace(appUid(userId), kMntNs, kSeinfo, kAppName) ? kPlacedAfterFailure
                                                                      : kOk;
}

struct FailedCreation {
    const char *name;
    std::vector<std::string> createArgs;
    std::vector<int> codesAfterCreate; /* what the teardown sends, in order */
};

/* A failed creation is torn down in order while the table is still locked;
 * a reply of 0 without a slot counts as failed, and with no slot there is
 * nothing to tear down. */
TEST_F(SpacesTest, FailedCreationTearsTheSpaceDownInOrder)
{
    std::vector<int> teardown = {ZV_REQ_UMNTNET_UID};
    if (initServiceBuilt())
        teardown.push_back(-3); /* kill_init_process, at the init service */
    teardown.push_back(ZV_REQ_FREE_NAMESPACE);
    const FailedCreation cases[] = {
        {"created then refused", {"--reply", "-18=created:5"}, teardown},
        {"refused", {"--reply", "-18=7"}, {}},
        {"answered 0 without a slot", {"--reply", "-18=noslot"}, {}},
    };
    for (const FailedCreation &c : cases) {
        SCOPED_TRACE(c.name);
        restart({}, c.createArgs);
        EXPECT_EQ(runChild([] { return placementFails(0); }), kOk);
        std::vector<int> codes = recordedCodes(services_);
        /* Region requests (the create service fetches its own) say nothing
         * about the teardown. */
        codes.erase(std::remove(codes.begin(), codes.end(), ZV_REQ_NAMESPACE_DATA_FD),
                    codes.end());
        auto create = std::find(codes.begin(), codes.end(), ZV_REQ_CREATE_NAMESPACE);
        ASSERT_NE(create, codes.end());
        EXPECT_EQ(std::vector<int>(create + 1, codes.end()), c.codesAfterCreate);
        EXPECT_EQ(runChild([] { return slotCount(kDefaultSpace); }), 0);
    }
    /* The space's own init service ended its init (answered SVC_DONE). */
    if (initServiceBuilt()) {
        EXPECT_EQ(countLogContaining("Cannot kill init pid"), 0);
    }
}

/* With network namespaces enabled (outside the library), creation sets
 * the space's network up after the create service has filled the slot,
 * both requests naming the new init; a refused setup is a failed creation. */
int placeWithNetworkNamespaces(bool expectPlaced)
{
    /* An ineligible call prepares and initialises the region only. */
    set_namespace(appUid(0), kMntNs, nullptr, nullptr);
    NamespaceData *data = getNamespaceData("placeWithNetworkNamespaces", __LINE__);
    if (data == nullptr)
        return kNoSlot;
    data->netNamespacesDisabled = 0;
    bool placed = set_namespace(appUid(0), kMntNs, kSeinfo, kAppName);
    if (placed != expectPlaced)
        return placed ? kPlacedAfterFailure : kNotPlaced;
    return kOk;
}

TEST_F(SpacesTest, NetworkSetupFollowsTheFilledSlotAndItsRefusalTearsDown)
{
    ASSERT_EQ(runChild([] { return placeWithNetworkNamespaces(true); }), kOk);
    int initPid = slotInitPidsFromChild({kDefaultSpace})[0];
    ASSERT_GT(initPid, 0);
    std::vector<std::string> network;
    for (const std::string &line : readSpaceRecord(services_)) {
        if (line.rfind("code=-6 ", 0) == 0 || line.rfind("code=-20 ", 0) == 0)
            network.push_back(line.substr(0, line.find(" uid=")));
    }
    std::string pid = std::to_string(initPid);
    EXPECT_EQ(network, std::vector<std::string>({"code=-6 arg1=" + pid + " arg2=2 arg3=0",
                                                 "code=-20 arg1=" + pid + " arg2=2 arg3=0"}));

    restart({"--reply", "-20=9"}, {});
    EXPECT_EQ(runChild([] { return placeWithNetworkNamespaces(false); }), kOk);
    std::vector<int> codes = recordedCodes(services_);
    codes.erase(std::remove(codes.begin(), codes.end(), ZV_REQ_NAMESPACE_DATA_FD), codes.end());
    std::vector<int> expected = {ZV_REQ_CREATE_NAMESPACE, ZV_REQ_MNTBNDNET_UID,
                                 ZV_REQ_NETNS_CONNECT_SETUP, ZV_REQ_UMNTNET_UID};
    if (initServiceBuilt())
        expected.push_back(-3);
    expected.push_back(ZV_REQ_FREE_NAMESPACE);
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(runChild([] { return slotCount(kDefaultSpace); }), 0);
}

/* The create service's socket appears only after the placing process has
 * started; the placement waits for it instead of failing. */
TEST_F(SpacesTest, PlacementWaitsForALateCreateSocket)
{
    restart({}, {"--bind-on-signal"});
    unsigned long hostMnt = nsInode(0, "mnt");
    pid_t child = startChild([&] { return placeIntoMountNamespace(0, hostMnt, kDefaultSpace); });
    ASSERT_GT(child, 0);
    /* The child is past its region request, so it is at (or close to) the
     * create step when the socket appears. */
    ASSERT_GE(waitForRecord(services_.namespaceService, 1).size(), 1u);
    ASSERT_EQ(kill(services_.createService, SIGUSR1), 0);
    EXPECT_EQ(waitChild(child), kOk);
}

/* Answers from the shared PidTable cost no request; a miss asks the
 * namespace service, whose negative answer becomes 0. */
TEST_F(SpacesTest, PidLookupIsAnsweredFromTheTableAndAsksOnlyOnAMiss)
{
    restart({"--pid-entry", "4242:7:2"}, {});
    EXPECT_EQ(runChild([] { return get_ns_pid(0, 0, 4242) == 7 ? 0 : 1; }), 0);
    EXPECT_EQ(count(recordedCodes(services_), ZV_REQ_SEND_PID), 0);
    EXPECT_EQ(runChild([] { return get_ns_pid(10, 0, 4242); }), 0);
    EXPECT_EQ(count(recordedCodes(services_), ZV_REQ_SEND_PID), 1);
}

} // namespace
} // namespace zvtest
