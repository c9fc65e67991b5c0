#include "library_fixture.h"

#include "namespaces/pid_table.h"
#include "namespaces/shared_region.h"

#include "common/test_seams.h"

#include <fcntl.h>
#include <sys/mman.h>

namespace zvtest {
namespace {

class SharedRegionTest : public LibraryTest {};

std::string shortRegionMessage(long long bytes)
{
    return "Error mapping namespace shared memory - region of " + std::to_string(bytes) +
           " bytes, 4096 needed.";
}

/* A region shorter than a page would be mapped and then fault (SIGBUS) on the
 * first flag read: it must be refused, and its descriptor closed. */
TEST_F(SharedRegionTest, ShortRegionFromTheServiceIsRefusedAndClosed)
{
    for (int bytes : {0, 100, 4095}) {
        SCOPED_TRACE(bytes);
        startService({"--reply", "-2=region:" + std::to_string(bytes)});
        clearLog();
        int fds = countOpenFds();
        ASSERT_EQ(0, open_zenvola_svc());
        int sockets = countOpenFds() - fds;
        EXPECT_EQ(nullptr, getNamespaceData("test", __LINE__));
        EXPECT_EQ(nullptr, namespaceData);
        EXPECT_EQ(-1, namespaceDataFd);
        EXPECT_EQ(fds + sockets, countOpenFds()) << "the region's descriptor was kept";
        EXPECT_EQ(1, countNs('E', "getNamespaceData", shortRegionMessage(bytes)));
        EXPECT_TRUE(isNamespacesEnabled()) << "a refused region counts as none";
        stopService(service);
        resetLibraryState();
    }
}

TEST_F(SharedRegionTest, FullRegionFromTheServiceIsMapped)
{
    startService({"--reply", "-2=region:4096"});
    ASSERT_NE(nullptr, getNamespaceData("test", __LINE__));
    EXPECT_EQ(0, namespaceData->namespacesDisabled);
}

/* The pid table goes through the same helper under its own words. */
TEST_F(SharedRegionTest, HelperChecksRegularFilesAndMapsSizelessDevices)
{
    int fds = countOpenFds();
    int shortFd = memfd_create("short", MFD_CLOEXEC);
    ASSERT_GE(shortFd, 0);
    ASSERT_EQ(0, ftruncate(shortFd, 1200));
    EXPECT_EQ(nullptr, mapSharedRegion(shortFd, "getPidTable", "pid table"));
    EXPECT_EQ(fds, countOpenFds());
    EXPECT_EQ(1, countNs('E', "getPidTable",
                         "Error mapping pid table shared memory - region of 1200 bytes, 4096 needed."));

    /* A device reports size 0 and answers no ashmem query: mapped as it is. */
    int device = open("/dev/zero", O_RDWR | O_CLOEXEC);
    ASSERT_GE(device, 0);
    void *map = mapSharedRegion(device, "getPidTable", "pid table");
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(0, static_cast<uint8_t *>(map)[ZV_SHARED_REGION_SIZE - 1]);
    munmap(map, ZV_SHARED_REGION_SIZE);
    close(device);

    /* What cannot be mapped is reported with the system's reason. */
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    close(pipeFds[1]);
    clearLog();
    EXPECT_EQ(nullptr, mapSharedRegion(pipeFds[0], "getPidTable", "pid table"));
    EXPECT_EQ(fds, countOpenFds());
    EXPECT_EQ(1, countLogContaining("getPidTable:"));
    EXPECT_EQ(1, countLogContaining("Error mapping pid table shared memory - "));
    EXPECT_EQ(0, countLogContaining("bytes, 4096 needed")) << "a pipe has no size to judge";
}

/* The namespace service rewrites an entry while it is being read: the
 * pid and user matched, and by the time the namespace pid is read the
 * entry is another one. What was read then is not taken. */
TEST(PidTableLookupTest, EntryRewrittenBetweenItsReadsIsNotTaken)
{
    constexpr int kPid = 4321, kUser = 12, kNsPid = 7, kLaterNsPid = 9;
    struct Case {
        const char *name;
        bool rewritten;
        PidTableEntry rewrite; /* entry 0 once it matched */
        int expected;
    };
    const Case cases[] = {
        {"taken by another pid", true, {5555, 99, kUser}, kLaterNsPid},
        {"taken by another space", true, {kPid, 99, 13}, kLaterNsPid},
        {"emptied", true, {0, 99, 0}, kLaterNsPid},
        {"left alone", false, {}, kNsPid},
    };
    static PidTable table;
    static const Case *current;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(&table, 0, sizeof(table));
        table.entries[0] = {kPid, kNsPid, kUser};
        table.entries[5] = {kPid, kLaterNsPid, kUser};
        current = &c;
        zvPidEntryWatcher = [](const void *entry) {
            if (entry == &table.entries[0] && current->rewritten)
                table.entries[0] = current->rewrite;
        };
        int nsPid = 0;
        bool found = findPidTableEntry(&table, kPid, kUser, &nsPid);
        zvPidEntryWatcher = nullptr;
        EXPECT_TRUE(found);
        EXPECT_EQ(c.expected, nsPid) << "99 is the rewritten entry's";
    }
}

} // namespace
} // namespace zvtest
