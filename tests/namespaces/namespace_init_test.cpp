#include "library_fixture.h"
#include "namespaces/shared_lock.h"
#include "namespaces/table_lock.h"


#include "mutex_init_interposer.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <vector>

namespace zvtest {
namespace {

constexpr int kRacers = 8;

class NamespaceInitTest : public LibraryTest {
protected:
    /* The parent maps the region without initialising it. */
    NamespaceData *blankRegion()
    {
        startService();
        NamespaceData *data = getNamespaceData("test", __LINE__);
        EXPECT_NE(nullptr, data);
        if (data != nullptr) {
            EXPECT_FALSE(namespaceDataIsReady(data));
        }
        return data;
    }
    static bool isBlank(const NamespaceData *data)
    {
        static const uint8_t zero[sizeof(data->namespaceSem)] = {};
        return memcmp(zero, data->namespaceSem, sizeof(zero)) == 0 &&
               __atomic_load_n(&namespaceDataTail(const_cast<NamespaceData *>(data))->initClaim,
                               __ATOMIC_ACQUIRE) == 0;
    }
};

TEST_F(NamespaceInitTest, RacingProcessesInitialiseTheBlankRegionOnce)
{
    startService();
    int gate[2];
    ASSERT_EQ(0, pipe2(gate, O_CLOEXEC));
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.push_back(startChild([&gate] {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            if (!prepareNamespaceData())
                return 1;
            /* Usable: the table mutex works across processes. */
            if (!lockTableMutex(namespaceData, "test"))
                return 2;
            createNamespaceTable(namespaceData, 10 + static_cast<int>(getpid() % 50));
            unlockTableMutex(namespaceData, "test");
            return 0;
        }));
    close(gate[0]);
    close(gate[1]); /* opens the gate for all at once */
    for (pid_t pid : racers)
        EXPECT_EQ(0, waitChild(pid));
    EXPECT_EQ(1, countNs('I', "allocNamespaceData", "Namespaces are enabled."));
    EXPECT_EQ(kRacers - 1, countLog("main", 'I', kNsTag, "namespace data has been initialized."));
    ASSERT_NE(nullptr, getNamespaceData("test", __LINE__));
    EXPECT_TRUE(namespaceDataIsReady(namespaceData));
    int allocated = 0;
    for (const NamespaceTable &table : namespaceData->tables)
        allocated += table.inUse != 0;
    EXPECT_EQ(kRacers, allocated);
}

TEST_F(NamespaceInitTest, FailedStepLeavesRegionBlankForTheNextProcess)
{
    NamespaceData *data = blankRegion();
    ASSERT_NE(nullptr, data);
    int status = runChild([] {
        /* The second mutex, initSvcMsgMutex, fails; tableMutex was done. */
        failMutexInitAt(2);
        return prepareNamespaceData() ? 1 : 0;
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, countNs('E', "allocNamespaceData",
                         std::string("Error initializing namespace table mutex - ") + strerror(EAGAIN) + "."));
    EXPECT_TRUE(isBlank(data));

    EXPECT_EQ(0, runChild([] { return prepareNamespaceData() ? 0 : 1; }));
    EXPECT_TRUE(namespaceDataIsReady(data));
    EXPECT_EQ(1, countNs('I', "allocNamespaceData", "Namespaces are enabled."));
}

TEST_F(NamespaceInitTest, ClaimOfADeadOrZombieInitialiserIsTakenOver)
{
    NamespaceData *data = blankRegion();
    ASSERT_NE(nullptr, data);
    int32_t *claim = &namespaceDataTail(data)->initClaim;

    pid_t dead = startChild([] { return 0; });
    ASSERT_EQ(0, waitChild(dead));
    pid_t zombie = startChild([] { return 0; });
    siginfo_t exited{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(zombie), &exited, WEXITED | WNOWAIT)); /* not reaped */

    for (pid_t holder : {dead, zombie}) {
        SCOPED_TRACE(holder == dead ? "dead" : "zombie");
        __atomic_store_n(claim, holder, __ATOMIC_RELEASE);
        EXPECT_EQ(0, runChild([] { return prepareNamespaceData() ? 0 : 1; }));
        EXPECT_TRUE(namespaceDataIsReady(data));
        memset(data, 0, sizeof(*data)); /* blank again for the next holder */
    }
    waitChild(zombie);
}

/* The holder stays alive throughout: the waiter takes over because the
 * claim was given up, not because its holder died. */
TEST_F(NamespaceInitTest, WaiterInitialisesAfterALiveClaimerGivesUp)
{
    NamespaceData *data = blankRegion();
    ASSERT_NE(nullptr, data);
    int32_t *claim = &namespaceDataTail(data)->initClaim;
    int ready[2];
    int release[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(release, O_CLOEXEC));
    pid_t holder = startChild([claim, &ready, &release] {
        close(release[1]);
        __atomic_store_n(claim, static_cast<int32_t>(getpid()), __ATOMIC_RELEASE);
        char c = 1;
        if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1)
            return 1;
        __atomic_store_n(claim, 0, __ATOMIC_RELEASE);
        while (read(release[0], &c, 1) > 0) { /* until the parent closes it */
        }
        return 0;
    });
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);

    BackgroundCall waiter;
    startCall(&waiter, [] { return prepareNamespaceData() ? 1 : 0; });
    /* Only a live claim makes it pause between looks. */
    EXPECT_TRUE(blockedIn(&waiter, {SYS_nanosleep, SYS_clock_nanosleep}));
    EXPECT_EQ(1, write(release[1], &c, 1));
    EXPECT_EQ(1, finishCall(&waiter));
    close(release[1]);
    EXPECT_TRUE(namespaceDataIsReady(data));
    EXPECT_EQ(0, waitChild(holder));
    EXPECT_EQ(1, countNs('I', "allocNamespaceData", "Namespaces are enabled."));
}

TEST_F(NamespaceInitTest, InitialisedRegionIsMarkedAndItsLocksLeaveTheFieldsAlone)
{
    startService();
    ASSERT_TRUE(prepareNamespaceData());
    EXPECT_FALSE(isBlank(namespaceData));
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(namespaceData);
    EXPECT_EQ(1, bytes[97]) << "netNamespacesDisabled at offset 97";
    /* Holding the mutexes and posting the semaphore changes none of the
     * fields the service reads, from the flags to the end of the tables. */
    const uint8_t *fields = &namespaceData->namespacesDisabled;
    size_t fieldBytes = static_cast<size_t>(namespaceData->reserved1 - fields);
    std::vector<uint8_t> before(fields, fields + fieldBytes);
    ZvLockTakeover takeover;
    ASSERT_EQ(0, lockShared(namespaceData, ZV_TABLE_LOCK, &takeover));
    ASSERT_EQ(0, lockShared(namespaceData, ZV_INIT_COMMAND_LOCK, &takeover));
    ASSERT_EQ(0, sem_post(namespaceSemaphore(namespaceData)));
    EXPECT_EQ(0, memcmp(before.data(), fields, fieldBytes));
    EXPECT_EQ(0, sem_wait(namespaceSemaphore(namespaceData)));
    EXPECT_EQ(0, unlockShared(namespaceData, ZV_INIT_COMMAND_LOCK));
    EXPECT_EQ(0, unlockShared(namespaceData, ZV_TABLE_LOCK));
}

} // namespace
} // namespace zvtest
