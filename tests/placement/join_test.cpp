/* Joining namespaces of a real second process, the descriptor cache, and
 * the tests on process names. Every join runs in a forked child. */
#include "placement_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

#include <string>
#include <thread>

namespace zvtest {
namespace {

class JoinTest : public PlacementTest {
protected:
    void SetUp() override
    {
        PlacementTest::SetUp();
        ASSERT_TRUE(startSpaceInit(&init));
    }
    std::string initPid() const { return std::to_string(init.pid); }
    SpaceInit init;
};

TEST_F(JoinTest, TypeTableJoinsPidAndMountReportsTheOthersAndRefusesTheRest)
{
    const struct {
        int nsType;
        bool result;
    } cases[] = {{0, true}, {1, true}, {5, true}, {2, true}, {3, true}, {4, true}, {6, false}, {-1, false}};
    for (const auto &c : cases) {
        clearLog();
        int status = runChild([&] { return unset_namespace(init.pid, c.nsType) ? 1 : 0; });
        EXPECT_EQ(c.result ? 1 : 0, status) << "nsType " << c.nsType;
        if (!c.result) {
            EXPECT_EQ(0, countNsLines()) << "nsType " << c.nsType;
        }
    }
}

TEST_F(JoinTest, MountJoinLandsInTheInitsMountNamespace)
{
    unsigned long initMnt = namespaceInode(initPid(), "mnt");
    ASSERT_NE(0u, initMnt);
    ASSERT_NE(namespaceInode("self", "mnt"), initMnt);
    for (int nsType : {1, 5}) {
        EXPECT_EQ(0, runChild([&] {
            if (!moveto_namespace(10, init.pid, nsType))
                return 1;
            return namespaceInode("self", "mnt") == initMnt ? 0 : 2;
        })) << "nsType " << nsType;
    }
}

TEST_F(JoinTest, PidJoinPutsLaterChildrenIntoTheInitsPidNamespace)
{
    unsigned long initPidNs = namespaceInode(initPid(), "pid");
    ASSERT_NE(0u, initPidNs);
    EXPECT_EQ(0, runChild([&] {
        if (!moveto_namespace(10, init.pid, 0))
            return 1;
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return 2;
        pid_t child = fork();
        if (child == 0) {
            pid_t inner = getpid();
            (void)!write(report[1], &inner, sizeof(inner));
            _exit(0);
        }
        close(report[1]);
        pid_t inner = 0;
        bool got = read(report[0], &inner, sizeof(inner)) == sizeof(inner);
        unsigned long childNs = namespaceInode(std::to_string(child), "pid");
        waitpid(child, nullptr, 0);
        if (!got || inner == child)
            return 3;
        return childNs == initPidNs ? 0 : 4;
    }));
}

TEST_F(JoinTest, NotImplementedTypesLogOnlyWithRegionDebug)
{
    startRegion();
    const char *names[] = {"moveto_uts_namespace", "moveto_net_namespace", "moveto_ipc_namespace"};
    for (uint8_t debug : {0, 1}) {
        clearLog();
        namespaceData->debugEnabled = debug;
        int before = countDescriptors();
        for (int nsType = 2; nsType <= 4; ++nsType)
            EXPECT_TRUE(moveto_namespace(10, init.pid, nsType));
        EXPECT_EQ(before, countDescriptors());
        for (const char *name : names)
            EXPECT_EQ(debug, countNs('D', name, "Not implemented.")) << name;
    }
}

TEST_F(JoinTest, CacheOpensEachEntryOnceAndClosesAReplacedOne)
{
    SpaceInit other;
    ASSERT_TRUE(startSpaceInit(&other));
    EXPECT_EQ(0, runChild([&] {
        int before = countDescriptors();
        for (int round = 0; round < 3; ++round) {
            if (!moveto_namespace(10, init.pid, 1) || !moveto_namespace(10, init.pid, 0))
                return 1;
        }
        if (countDescriptors() != before + 2 || mntNsPids[10] != init.pid || pidNsPids[10] != init.pid)
            return 2;
        /* Another pid for the same key replaces the entry; nothing leaks. */
        if (!moveto_namespace(10, other.pid, 1) || mntNsPids[10] != other.pid)
            return 3;
        if (countDescriptors() != before + 2)
            return 4;
        /* Another key has an entry of its own. */
        if (!moveto_namespace(11, other.pid, 1) || countDescriptors() != before + 3)
            return 5;
        return 0;
    }));
}

TEST_F(JoinTest, UncachedJoinClosesItsDescriptorAndLeavesTheCacheAlone)
{
    EXPECT_EQ(0, runChild([&] {
        int before = countDescriptors();
        for (int round = 0; round < 3; ++round)
            if (!unset_namespace(init.pid, 1) || !unset_namespace(init.pid, 0))
                return 1;
        for (int key = 0; key < ZV_NS_CACHE_KEYS; ++key)
            if (mntNsPids[key] != 0 || pidNsPids[key] != 0)
                return 2;
        return countDescriptors() == before ? 0 : 3;
    }));
}

TEST_F(JoinTest, FailedJoinThroughTheCacheClosesTheDescriptorAndEmptiesTheEntry)
{
    std::string path = "/proc/" + initPid() + "/ns/mnt";
    EXPECT_EQ(0, runChild([&] {
        int before = countDescriptors();
        /* A second thread: the kernel refuses to move the process's mount
         * namespace under it. */
        int gate[2];
        if (pipe2(gate, O_CLOEXEC) != 0)
            return 1;
        std::thread waiter([&] {
            char c;
            (void)!read(gate[0], &c, 1);
        });
        bool joined = moveto_namespace(10, init.pid, 1);
        close(gate[1]);
        waiter.join();
        close(gate[0]);
        if (joined)
            return 2;
        if (mntNsPids[10] != 0 || countDescriptors() != before)
            return 3;
        /* The next join opens the entry afresh and succeeds. */
        return moveto_namespace(10, init.pid, 1) && mntNsPids[10] == init.pid ? 0 : 4;
    }));
    EXPECT_EQ(1, countNs('E', "moveto_mnt_namespace",
                         "Can not join mnt namespace " + path + " - " + strerror(EINVAL) + "."));
}

TEST_F(JoinTest, CachedEntryThatCannotBeOpenedFailsAndKeepsTheOldEntry)
{
    pid_t gone = startChild([] { return 0; });
    waitChild(gone);
    std::string path = "/proc/" + std::to_string(gone) + "/ns/pid";
    EXPECT_EQ(0, runChild([&] {
        if (!moveto_namespace(10, init.pid, 0))
            return 1;
        int fd = pidNsFds[10];
        if (moveto_namespace(10, gone, 0))
            return 2;
        return pidNsPids[10] == init.pid && pidNsFds[10] == fd && fcntl(fd, F_GETFD) != -1 ? 0 : 3;
    }));
    EXPECT_EQ(1, countNs('E', "getCachedFd",
                         "Can not open pid namespace file " + path + " - " + strerror(ENOENT) + "."));
    EXPECT_EQ(1, countNs('E', "moveto_pid_namespace",
                         "Can not join pid namespace " + path + " - " + strerror(EBADF) + "."));
}

TEST_F(JoinTest, PidZeroAndCacheTypesOtherThanPidAndMountAreRefused)
{
    int before = countDescriptors();
    EXPECT_FALSE(moveto_namespace(10, 0, 1));
    EXPECT_FALSE(moveto_namespace(-1, 0, 0));
    EXPECT_EQ(0, countNsLines());
    EXPECT_EQ(-1, getCachedFd(10, init.pid, 2, 0));
    EXPECT_EQ(1, countNs('E', "getCachedFd", "nsType not implemented: 2."));
    EXPECT_EQ(before, countDescriptors());
}

TEST_F(JoinTest, ProcessNamesCompareTheBeginningOfTheCommandLine)
{
    SpaceInit longer;
    ASSERT_TRUE(startSpaceInit(&longer, "/system/bin/namespaceInitXYZ"));
    pid_t gone = startChild([] { return 0; });
    waitChild(gone);
    /* A zombie's command line is empty. */
    pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT));
    const struct {
        pid_t pid;
        const char *name;
        bool answer;
    } cases[] = {
        {init.pid, kNamespaceInitName, true},
        {init.pid, "/system/bin/namespace", true},
        {init.pid, "/system/bin/namespaceInix", false},
        {init.pid, "/system/bin/namespaceInit 100000 and then some more", false},
        {init.pid, nullptr, false},
        {longer.pid, kNamespaceInitName, true},
        {gone, "", true},
        {zombie, "", true},
        {zombie, "z", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.answer, isProcessName(c.pid, c.name)) << c.pid << " " << (c.name ? c.name : "null");
    waitpid(zombie, nullptr, 0);
    EXPECT_EQ(1, countNs('E', "readProcCmdLine",
                         "Can not open /proc/" + std::to_string(gone) + "/cmdline - " +
                             strerror(ENOENT) + "."));
}

TEST_F(JoinTest, InNamespaceSeesTheSpacesInitAndKeepsItsFirstAnswer)
{
    SpaceInit spaceInit;
    ASSERT_TRUE(startSpaceInit(&spaceInit, kNamespaceInitName, true));
    EXPECT_EQ(0, runChild([] { return inNamespace() ? 1 : 0; }));
    EXPECT_EQ(0, runChild([&] {
        int home = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        /* Inside, pid 1 as this process sees pids is the space's init. */
        if (home < 0 || !unset_namespace(spaceInit.pid, 1) || !inNamespace())
            return 1;
        if (setns(home, CLONE_NEWNS) != 0 || !inNamespace())
            return 2;
        return runChild([] { return inNamespace() ? 0 : 1; }) == 0 ? 0 : 3;
    }));
}

} // namespace
} // namespace zvtest
