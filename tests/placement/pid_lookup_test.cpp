/* get_ns_pid over the stand-in's PidTable, and the send_pid fallback. */
#include "placement_fixture.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>

#include <string>

namespace zvtest {
namespace {

class PidLookupTest : public PlacementTest {
protected:
    void startLookup(const std::vector<std::string> &args = {})
    {
        startService(args);
        /* A miss maps the table; the test writes it as the service would. */
        EXPECT_EQ(0, get_ns_pid(10, 0, 999999));
        ASSERT_NE(nullptr, pidTable);
        ASSERT_GE(pidTableFd, 0);
        void *map = mmap(nullptr, ZV_PID_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, pidTableFd, 0);
        ASSERT_NE(MAP_FAILED, map);
        writable = static_cast<PidTable *>(map);
    }
    void TearDown() override
    {
        if (writable != nullptr)
            munmap(writable, ZV_PID_TABLE_SIZE);
        PlacementTest::TearDown();
    }
    void setEntry(int index, int pid, int nsPid, int user)
    {
        writable->entries[index] = {pid, nsPid, user};
    }
    std::vector<std::string> sendPidRequests()
    {
        std::vector<std::string> found;
        for (const std::string &line : readRecord(service))
            if (line.compare(0, 8, "code=-4 ") == 0)
                found.push_back(line);
        return found;
    }
    PidTable *writable = nullptr;
};

TEST_F(PidLookupTest, PidZeroOpensAndMapsNothing)
{
    startService();
    EXPECT_EQ(0, get_ns_pid(10, 0, 0));
    EXPECT_EQ(-1, namespaceServiceFd);
    EXPECT_EQ(nullptr, pidTable);
    EXPECT_TRUE(readRecord(service).empty());
}

TEST_F(PidLookupTest, TableAnswersWithTheFirstEntryOfTheUsersNumber)
{
    startLookup();
    setEntry(3, 1234, 55, 2);
    setEntry(4, 1234, 66, 2);
    setEntry(5, 1234, 77, 10);
    setEntry(6, 2000, 88, 3);
    size_t asked = sendPidRequests().size();
    EXPECT_EQ(55, get_ns_pid(0, 0, 1234));
    EXPECT_EQ(77, get_ns_pid(10, 0, 1234));
    EXPECT_EQ(88, get_ns_pid(98, 0, 2000));
    EXPECT_EQ(asked, sendPidRequests().size()) << "a hit asks the service";
}

TEST_F(PidLookupTest, MissAsksTheServiceWithTheUsersNumberAndArgument)
{
    startLookup();
    setEntry(0, 1234, 55, 2); /* the pid, another user */
    EXPECT_EQ(0, get_ns_pid(11, 42, 1234));
    std::vector<std::string> asked = sendPidRequests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(0u, asked.back().find("code=-4 arg1=1234 arg2=11 arg3=42 "));
}

TEST_F(PidLookupTest, ServiceRepliesNegativeAsZeroAndOthersAsTheyCame)
{
    const struct {
        const char *reply;
        int result;
    } cases[] = {{"-1", 0}, {"-7", 0}, {"0", 0}, {"321", 321}};
    for (const auto &c : cases) {
        stopService(service);
        resetLibraryState();
        resetPlacementState();
        startService({"--reply", std::string("-4=") + c.reply});
        EXPECT_EQ(c.result, get_ns_pid(10, 0, 1234)) << c.reply;
    }
}

TEST_F(PidLookupTest, DisabledNamespacesStillAskOnAMiss)
{
    startLookup();
    ASSERT_NE(nullptr, getNamespaceData("test", __LINE__));
    namespaceData->namespacesDisabled = 1;
    size_t asked = sendPidRequests().size();
    EXPECT_EQ(0, get_ns_pid(10, 5, 1234));
    EXPECT_EQ(asked + 1, sendPidRequests().size());
}

/* The permissions of the mapping at address, as /proc/self/maps shows them. */
std::string mappingPermissions(const void *address)
{
    FILE *maps = fopen("/proc/self/maps", "re");
    char line[512];
    std::string permissions;
    auto where = reinterpret_cast<uintptr_t>(address);
    while (maps != nullptr && fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3 && where >= start && where < end)
            permissions = perms;
    }
    if (maps != nullptr)
        fclose(maps);
    return permissions;
}

TEST_F(PidLookupTest, TableIsMappedReadOnlyAndShared)
{
    startLookup();
    EXPECT_EQ("r--s", mappingPermissions(pidTable));
    EXPECT_EQ(FD_CLOEXEC, fcntl(pidTableFd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(PidLookupTest, ShortRegionIsRefusedAndAskedForAgain)
{
    startService({"--reply", "-1=region:100"});
    EXPECT_EQ(0, get_ns_pid(10, 0, 1234));
    EXPECT_EQ(nullptr, pidTable);
    EXPECT_EQ(-1, pidTableFd);
    EXPECT_EQ(0, get_ns_pid(10, 0, 1234));
    int requests = 0;
    for (const std::string &line : readRecord(service))
        requests += line.compare(0, 8, "code=-1 ") == 0;
    EXPECT_EQ(2, requests);
    EXPECT_EQ(2, countNsPrefix('E', "getPidTable", "Error mapping pid table shared memory - "));
}

TEST_F(PidLookupTest, UnreachableServiceIsLoggedAndAnswersZero)
{
    static char missing[] = "";
    zvServiceSocketName = missing;
    EXPECT_EQ(0, get_ns_pid(10, 0, 1234));
    EXPECT_EQ(1, countNs('E', "getPidTable", "Error accessing namespace service."));
    EXPECT_EQ(-1, namespaceServiceFd);
}

} // namespace
} // namespace zvtest
