/*
 * The shared locks when a holder dies or hangs on: a dead holder's lock is
 * taken over at once, whatever instant it died at, and the repair runs; a
 * live holder (one that cannot be signalled included) is waited for up to
 * the lock-wait bound, then the waiter fails. Built once with robust mutexes
 * and once with the lock words (ZV_DEVICE_LOCKS), both run these.
 */
#include "library_fixture.h"
#include "lock_holder.h"
#include "namespaces/namespace_tables.h"
#include "namespaces/shared_lock.h"
#include "namespaces/table_lock.h"

#include "common/deadline.h"

#include <settings.h>

namespace zvtest {
namespace {

constexpr int kShortLockWaitMs = 300;
constexpr uid_t kSystemId = 1000;

struct LockCase {
    ZvSharedLock which;
    const char *name;
};
const LockCase kLocks[] = {{ZV_TABLE_LOCK, "tableMutex"},
                           {ZV_INIT_COMMAND_LOCK, "initSvcMsgMutex"}};

class SharedLockTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        startService();
        ASSERT_TRUE(prepareNamespaceData());
    }
    void TearDown() override
    {
        zvLockWaitBoundMs = ZV_LOCK_WAIT_BOUND_MS;
        LibraryTest::TearDown();
    }
};

pid_t holderOf(ZvSharedLock which)
{
    return startHolder([which] {
        ZvLockTakeover takeover;
        return lockShared(namespaceData, which, &takeover) == 0;
    });
}

/* In a child: the lock taken, within how long, and from whom. 0 when it
 * came within the bound and named deadPid as the holder replaced. */
int lockedInTimeFrom(ZvSharedLock which, pid_t deadPid)
{
    return runChild([which, deadPid] {
        long long start = monotonicMs();
        ZvLockTakeover takeover;
        if (lockShared(namespaceData, which, &takeover) != 0)
            return 1;
        if (monotonicMs() - start > ZV_LOCK_WAIT_BOUND_MS + 1000)
            return 2;
        if (!takeover.tookOver)
            return 3;
        /* 0 only where the holder died before its word was written. */
        if (takeover.deadPid != deadPid && takeover.deadPid != 0)
            return 4;
        return unlockShared(namespaceData, which) == 0 ? 0 : 5;
    });
}

TEST_F(SharedLockTest, HolderKilledRightAfterAcquiringIsTakenOverAtOnce)
{
    for (const LockCase &lock : kLocks) {
        for (bool reaped : {true, false}) {
            SCOPED_TRACE(std::string(lock.name) + (reaped ? ", reaped" : ", a zombie"));
            pid_t holder = holderOf(lock.which);
            ASSERT_GT(holder, 1);
            killHolder(holder, reaped);
            EXPECT_EQ(0, lockedInTimeFrom(lock.which, holder));
            if (!reaped)
                waitpid(holder, nullptr, 0);
            /* Free again for the next one. */
            EXPECT_EQ(0, runChild([&lock] {
                ZvLockTakeover takeover;
                if (lockShared(namespaceData, lock.which, &takeover) != 0 || takeover.tookOver)
                    return 1;
                return unlockShared(namespaceData, lock.which);
            }));
        }
    }
}

/* Alive means waiting: up to the bound, then the operation fails. A holder
 * the waiter may not even signal (EPERM) is alive too. */
TEST_F(SharedLockTest, LiveHolderIsWaitedForUpToTheBoundThenTheWaiterFails)
{
    zvLockWaitBoundMs = kShortLockWaitMs;
    for (const LockCase &lock : kLocks) {
        SCOPED_TRACE(lock.name);
        pid_t holder = holderOf(lock.which);
        ASSERT_GT(holder, 1);
        for (uid_t waiter : {uid_t{0}, kSystemId}) {
            SCOPED_TRACE(waiter);
            EXPECT_EQ(0, runChild([&lock, waiter] {
                if (waiter != 0 && (setresgid(waiter, waiter, waiter) != 0 ||
                                    setresuid(waiter, waiter, waiter) != 0))
                    return 1;
                long long start = monotonicMs();
                ZvLockTakeover takeover;
                if (lockShared(namespaceData, lock.which, &takeover) != ETIMEDOUT)
                    return 2;
                return monotonicMs() - start >= kShortLockWaitMs ? 0 : 3;
            }));
        }
        killHolder(holder);
        EXPECT_EQ(0, lockedInTimeFrom(lock.which, holder));
    }
}

/* What the dead holder of tableMutex may have left half done: slots whose
 * init is gone, or that the create service never filled in, are freed;
 * a live space stays. */
TEST_F(SharedLockTest, TableTakeoverNamesTheDeadHolderAndFreesSlotsWithoutALiveInit)
{
    pid_t gone = startChild([] { return 0; });
    ASSERT_EQ(0, waitChild(gone));
    pid_t live = startHolder([] { return true; });
    ASSERT_GT(live, 1);
    NamespaceTable *dead = createNamespaceTable(namespaceData, 10);
    NamespaceTable *unfilled = createNamespaceTable(namespaceData, 11);
    NamespaceTable *alive = createNamespaceTable(namespaceData, 12);
    ASSERT_TRUE(dead && unfilled && alive);
    dead->initPid = gone;
    alive->initPid = live;
    uint64_t deadToken = slotToken(namespaceData, dead);

    pid_t holder = holderOf(ZV_TABLE_LOCK);
    ASSERT_GT(holder, 1);
    killHolder(holder);
    clearLog();
    EXPECT_EQ(0, runChild([] {
        if (!lockTableMutex(namespaceData, "test"))
            return 1;
        unlockTableMutex(namespaceData, "test");
        return 0;
    }));
    EXPECT_EQ(1, countNs('W', "test",
                         "Took over the namespace table mutex from process " +
                             std::to_string(holder) + ", which died holding it."));
    EXPECT_EQ(0, dead->inUse);
    EXPECT_EQ(0, unfilled->inUse);
    EXPECT_EQ(12, alive->user);
    EXPECT_EQ(live, alive->initPid);
    EXPECT_NE(deadToken, slotToken(namespaceData, dead)) << "a freed slot gets a new generation";
    killHolder(live);
}

} // namespace
} // namespace zvtest
