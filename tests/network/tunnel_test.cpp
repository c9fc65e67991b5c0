/* The tunnel and DNS commands against the stand-in init service of a space. */
#include "gr_malloc_failure.h"
#include "network_fixture.h"


namespace zvtest {
namespace {

class TunnelTest : public SpaceNetworkTest {
protected:
    void TearDown() override
    {
        failGrMallocOfSize(0);
        SpaceNetworkTest::TearDown();
    }
};

/* Debug lines "<name>:<line>[ rest]" of the namespace tag. */
int countDebug(const std::string &name, const std::string &rest)
{
    int count = 0;
    for (const LogLine &line : readLog()) {
        if (line.tag != kNsTag || line.priority != 'D')
            continue;
        if (!rest.empty()) {
            count += isNsMessage(line.text, name, rest);
            continue;
        }
        size_t pos = name.size() + 1;
        count += line.text.compare(0, pos, name + ":") == 0 && skipNumber(line.text, &pos, false) &&
                 pos == line.text.size();
    }
    return count;
}

TEST_F(TunnelTest, TunResetSendsItsTwoRecordsAndReturnsTheResultNotAnAcknowledgement)
{
    setUpSpace({"--reply", "-12:1=11", "--reply", "-12:2=12", "--reply", "-12=5"});
    EXPECT_EQ(5, tunReset(0, "tun0"));
    std::vector<std::string> expected = {hexOf(initRecord(-12, 2, 0, 1, 28)),
                                         hexOf(initRecord(-12, 2, 0, 2, 0, "tun0"))};
    EXPECT_EQ(expected, recordBytes());
    EXPECT_TRUE(initSvcMsgMutexFree());
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
}

constexpr char kAddresses20[] = "10.7.0.2/24,fd00::/8";
static_assert(sizeof(kAddresses20) == 21, "20 characters");

struct CommandCase {
    const char *name;
    int (*run)();
    int result;
    std::vector<std::vector<uint8_t>> records;
};

TEST_F(TunnelTest, EachCommandSendsItsRecordsByteForByte)
{
    setUpSpace({"--reply", "-9=26", "--reply", "-11=21", "--reply", "-14=23", "--reply", "-15=22",
                "--reply", "-16=24", "--reply", "-30=25"});
    const CommandCase cases[] = {
        {"tunCreate", [] { return tunCreate(0, 1400); }, 26, {initRecord(-9, 1400, 0, 1, 0)}},
        {"tunSetAddresses 24/28/44", [] { return tunSetAddresses(0, "tun0", kAddresses20); }, 21,
         {initRecord(-11, 2, 0, 1, 28), initRecord(-11, 2, 0, 2, 44, "tun0"),
          initRecord(-11, 2, 0, 3, 0, kAddresses20)}},
        {"tunSetDnsServers with empty servers", [] { return tunSetDnsServers(0, "tun0", "", "example.org"); }, 22,
         {initRecord(-15, 2, 0, 1, 28), initRecord(-15, 2, 0, 2, 24, "tun0"), initRecord(-15, 2, 0, 3, 35),
          initRecord(-15, 2, 0, 4, 0, "example.org")}},
        {"tunSetDnsServers with missing texts", [] { return tunSetDnsServers(0, "tun0", nullptr, nullptr); }, 22,
         {initRecord(-15, 2, 0, 1, 28), initRecord(-15, 2, 0, 2, 24, "tun0"), initRecord(-15, 2, 0, 3, 24),
          initRecord(-15, 2, 0, 4, 0)}},
        {"tunCheck", [] { return tunCheck(0, "tun0"); }, 23,
         {initRecord(-14, 2, 0, 1, 28), initRecord(-14, 2, 0, 2, 0, "tun0")}},
        {"setDefaultInterfaceForDns", [] { return setDefaultInterfaceForDns(0, "wlan0"); }, 24,
         {initRecord(-16, 2, 0, 1, 29), initRecord(-16, 2, 0, 2, 0, "wlan0")}},
        {"tunCommand with its own code", [] { return tunCommand(0, -30, "tun0"); }, 25,
         {initRecord(-30, 2, 0, 1, 28), initRecord(-30, 2, 0, 2, 0, "tun0")}},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = recordBytes().size();
        EXPECT_EQ(c.result, c.run());
        std::vector<std::string> sent = recordBytes();
        ASSERT_EQ(before + c.records.size(), sent.size());
        for (size_t i = 0; i < c.records.size(); ++i)
            EXPECT_EQ(hexOf(c.records[i]), sent[before + i]) << "record " << i;
        EXPECT_TRUE(initSvcMsgMutexFree());
    }
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
}

TEST_F(TunnelTest, User98IsSentAsSpaceThreeToItsOwnInitService)
{
    setUpSpace({"--reply", "-12=9"}, {}, 3);
    EXPECT_EQ(9, tunReset(98, "tun0"));
    std::vector<std::string> expected = {hexOf(initRecord(-12, 3, 0, 1, 28)),
                                         hexOf(initRecord(-12, 3, 0, 2, 0, "tun0"))};
    EXPECT_EQ(expected, recordBytes());
}

TEST_F(TunnelTest, RefusedRecordEndsTheCommandWithTheMutexFree)
{
    for (const char *refused : {"-11:1=-201", "-11:2=-201", "-11:3=-201"}) {
        SCOPED_TRACE(refused);
        setUpSpace({"--reply", refused, "--reply", "-11=21", "--reply", "-12=5"});
        int part = refused[4] - '0';
        EXPECT_EQ(-1, tunSetAddresses(0, "tun0", "10.7.0.2/24"));
        EXPECT_EQ(static_cast<size_t>(part), recordBytes().size()) << "sent on after a refusal";
        EXPECT_TRUE(initSvcMsgMutexFree());
        /* No result of the refused command is left to be read as the next one's. */
        EXPECT_EQ(5, tunReset(0, "tun0"));
        TearDown();
        SetUp();
    }
}

TEST_F(TunnelTest, FailedTextRecordSendAfterThePreambleSendsTheAbortRecord)
{
    setUpSpace({"--reply", "-12=5"});
    /* Larger than any datagram the socket may carry. */
    std::string tooLong(4 << 20, 'a');
    EXPECT_EQ(-1, tunSetAddresses(0, "tun0", tooLong.c_str()));
    std::vector<std::string> expected = {hexOf(initRecord(-11, 2, 0, 1, 28)),
                                         hexOf(initRecord(-11, 2, 0, 2, 24 + static_cast<int>(tooLong.size()), "tun0")),
                                         hexOf(initRecord(SVC_ABORT, 0, 0, 1, 0)),
                                         hexOf(initRecord(-12, 2, 0, 1, 28)),
                                         hexOf(initRecord(-12, 2, 0, 2, 0, "tun0"))};
    EXPECT_EQ(1, countNs('E', "sendInitSvcMsg",
                         std::string("Error sending namespace init service request - ") + strerror(EMSGSIZE) + "."));
    EXPECT_TRUE(initSvcMsgMutexFree());
    /* The abort gets no reply: the next command's replies show it was read. */
    EXPECT_EQ(5, tunReset(0, "tun0"));
    EXPECT_EQ(expected, recordBytes());
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
}

TEST_F(TunnelTest, RecordThatCannotBeAllocatedIsReplacedByTheAbortRecord)
{
    setUpSpace({"--reply", "-12=5", "--reply", "-14=6"});
    failGrMallocOfSize(28);
    EXPECT_EQ(-1, tunReset(0, "tun0"));
    failGrMallocOfSize(0);
    std::vector<std::string> expected = {hexOf(initRecord(-12, 2, 0, 1, 28)),
                                         hexOf(initRecord(SVC_ABORT, 0, 0, 1, 0)),
                                         hexOf(initRecord(-14, 2, 0, 1, 28)),
                                         hexOf(initRecord(-14, 2, 0, 2, 0, "tun0"))};
    EXPECT_EQ(1, countNs('E', "tunCommand", "Out of memory."));
    EXPECT_TRUE(initSvcMsgMutexFree());
    EXPECT_EQ(6, tunCheck(0, "tun0"));
    EXPECT_EQ(expected, recordBytes());
}

TEST_F(TunnelTest, CommandWithTheAbortCodeIsRefusedInsteadOfWaitingForEver)
{
    setUpSpace({"--reply", "-12=5"});
    EXPECT_EQ(-1, tunCommand(0, SVC_ABORT, "tun0"));
    EXPECT_EQ(1, countNs('E', "tunCommand", "Error invalid command code -201."));
    EXPECT_TRUE(initSvcMsgMutexFree());
    EXPECT_EQ(5, tunReset(0, "tun0"));
    EXPECT_EQ(2u, recordBytes().size()) << "records of the refused command were sent";
}

TEST_F(TunnelTest, SpaceWithoutTableOrRegionWithoutMutexSendsNothing)
{
    setUpSpace();
    EXPECT_EQ(-1, tunReset(5, "tun0"));
    EXPECT_EQ(1, countNs('W', "getNamespaceTable",
                         "unable to find an allocated namespace table for user 5; it may not be required"));
    EXPECT_TRUE(initSvcMsgMutexFree());
    /* A blank region has no initialised mutex to lock. */
    uint8_t mark[16];
    memcpy(mark, namespaceData->namespaceSem, sizeof(mark));
    memset(namespaceData->namespaceSem, 0, sizeof(mark));
    clearLog();
    EXPECT_EQ(-1, tunReset(0, "tun0"));
    memcpy(namespaceData->namespaceSem, mark, sizeof(mark));
    EXPECT_EQ(1, countNs('E', "initCmdPreamble",
                         std::string("Error locking initSvcMsg mutex - ") + strerror(EINVAL) + "."));
    EXPECT_TRUE(recordBytes().empty());
}

TEST_F(TunnelTest, DebugMessagesFollowTheRegionsDebugByte)
{
    setUpSpace();
    namespaceData->debugEnabled = 0;
    EXPECT_EQ(0, tunReset(0, "tun0"));
    EXPECT_EQ(0, countDebug("tunReset", "name=tun0"));
    namespaceData->debugEnabled = 1;
    EXPECT_EQ(0, tunReset(0, "tun0"));
    EXPECT_EQ(0, tunSetDnsServers(0, "tun0", nullptr, "example.org"));
    EXPECT_EQ(0, tunCreate(0, 1400));
    EXPECT_EQ(1, countDebug("tunReset", "name=tun0"));
    EXPECT_EQ(1, countDebug("tunCommand", ""));
    EXPECT_EQ(1, countDebug("tunSetDnsServers", "servers=(null), domains=example.org"));
    EXPECT_EQ(1, countDebug("tunCreate", "uid=0, mtu=1400"));
}

/* Many processes, each with its own client socket, send multi-record and
 * single-record commands to one space at once. The init service refuses a
 * multi-record command that starts while another sender's is partial, and
 * any record out of its sender's sequence: none may be refused. */
TEST_F(TunnelTest, ConcurrentProcessesNeverInterleaveTheirRecords)
{
    setUpSpace({"--reply", "-9=26", "--reply", "-11=21", "--reply", "-12=5", "--reply", "-15=22"});
    constexpr int kProcesses = 6;
    constexpr int kRounds = 12;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(startChild([p] {
            /* A process of its own: its own socket and mapping. */
            resetLibraryState();
            std::string name = "tun" + std::to_string(p);
            int wrong = 0;
            for (int round = 0; round < kRounds; ++round) {
                std::string text = "10." + std::to_string(p) + "." + std::to_string(round) + ".2/24";
                wrong += tunSetDnsServers(0, name.c_str(), text.c_str(), "example.org") != 22;
                wrong += tunCreate(0, 1400) != 26;
                wrong += tunSetAddresses(0, name.c_str(), text.c_str()) != 21;
                wrong += tunReset(0, name.c_str()) != 5;
            }
            return wrong == 0 ? 0 : 1;
        }));
    }
    for (pid_t child : children)
        EXPECT_EQ(0, waitChild(child, 60000));
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
    EXPECT_EQ(static_cast<size_t>(kProcesses * kRounds * 3), recordEvents(initService, "complete").size());
    EXPECT_TRUE(initSvcMsgMutexFree());
}

} // namespace
} // namespace zvtest
