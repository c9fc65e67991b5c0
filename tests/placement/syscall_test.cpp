/*
 * A placement into an existing space through the descriptor cache makes
 * exactly one system call, its setns, and a pid lookup answered by the
 * PidTable makes none: children run them under a seccomp filter that kills
 * the process on any other call, with setns counted by an interposer.
 */
#include "placement_fixture.h"
#include "syscall_filter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

int setnsCalls = 0;

} // namespace

/* Takes the place of the C library's setns for the library linked into this
 * program: counts, then makes the one system call. */
extern "C" int setns(int fd, int nstype)
{
    ++setnsCalls;
    return static_cast<int>(syscall(SYS_setns, fd, nstype));
}

namespace zvtest {
namespace {

constexpr int kRounds = 1000;
constexpr int kSpaceUserId = 10;
constexpr const char kApp[] = "com.example.app";

/* Allows setns (when asked) and the exit; kills on everything else. */
bool allowOnly(bool withSetns)
{
    std::vector<uint32_t> allowed = {
#if defined(__SANITIZE_ADDRESS__)
        /* The sanitizer's own bookkeeping. */
        __NR_mmap, __NR_munmap, __NR_madvise, __NR_sigaltstack,
#endif
    };
    if (withSetns)
        allowed.push_back(__NR_setns);
    return allowOnlySystemCalls(allowed);
}

class SyscallTest : public PlacementTest {
protected:
    void SetUp() override
    {
        PlacementTest::SetUp();
        startRegion();
    }
};

TEST_F(SyscallTest, CachedPlacementIsOneSetnsAndNothingElse)
{
    SpaceInit init;
    ASSERT_TRUE(startSpaceInit(&init));
    mkdir("/data/system", 0755);
    mkdir("/data/system/users", 0755);
    int fd = open("/data/system/users/10.xml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const char xml[] = "<user id=\"10\" flags=\"268435456\" />\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof(xml) - 1), write(fd, xml, sizeof(xml) - 1));
    close(fd);
    ASSERT_NE(nullptr, allocateSpace(kSpaceUserId, init.pid));
    auto placements = [&](bool filtered) {
        return runChild([&] {
            /* Debug messages are dropped by the log's own filter. */
            setenv("ZV_LOG_LEVEL", "I", 1);
            if (!set_namespace(appUid(kSpaceUserId), 1, "sel_app", kApp))
                return 1;
            setnsCalls = 0;
            if (filtered && !allowOnly(true))
                return 2;
            for (int i = 0; i < kRounds; ++i)
                if (!set_namespace(appUid(kSpaceUserId), 1, "sel_app", kApp))
                    return 3;
            return setnsCalls == kRounds ? 0 : 4;
        });
    };
    EXPECT_EQ(0, placements(false));
    EXPECT_EQ(0, placements(true));
    /* The filter bites: a placement that has to open its entry dies. */
    EXPECT_EQ(-1, runChild([&] {
        if (!allowOnly(true))
            return 2;
        set_namespace(appUid(kSpaceUserId), 1, "sel_app", kApp);
        return 0;
    }));
}

TEST_F(SyscallTest, PidLookupFromTheTableMakesNoSystemCall)
{
    EXPECT_EQ(0, get_ns_pid(kSpaceUserId, 0, 999999)); /* maps the table */
    ASSERT_GE(pidTableFd, 0);
    auto *table = static_cast<PidTable *>(
        mmap(nullptr, ZV_PID_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, pidTableFd, 0));
    ASSERT_NE(MAP_FAILED, table);
    table->entries[ZV_PID_TABLE_ENTRIES - 1] = {4321, 17, kSpaceUserId};
    EXPECT_EQ(0, runChild([] {
        if (!allowOnly(false))
            return 2;
        for (int i = 0; i < kRounds; ++i)
            if (get_ns_pid(kSpaceUserId, 0, 4321) != 17)
                return 3;
        return 0;
    }));
    munmap(table, ZV_PID_TABLE_SIZE);
}

} // namespace
} // namespace zvtest
