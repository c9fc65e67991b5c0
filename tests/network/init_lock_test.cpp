/*
 * initSvcMsgMutex when its holder dies between two records: the next
 * command of another process takes the lock over at once and first sends
 * the abort record to the space whose command was cut off, which an init
 * service that keeps a dead sender's half command (--hold-partials, as a
 * device's may) needs before it accepts the next one.
 */
#include "lock_holder.h"
#include "network_fixture.h"

#include <settings.h>

namespace zvtest {
namespace {

class InitLockTest : public SpaceNetworkTest,
                     public ::testing::WithParamInterface<int> {};

/* Records of this command code the service has received. */
size_t receivedOf(const ServiceProcess &service, int code)
{
    size_t count = 0;
    for (auto &record : receivedRecords(service))
        if (record["code"] == std::to_string(code))
            ++count;
    return count;
}

bool waitForReceived(const ServiceProcess &service, int code, size_t count)
{
    for (int waited = 0; waited < kPeerTimeoutMs; waited += 10) {
        if (receivedOf(service, code) >= count)
            return true;
        usleep(10000);
    }
    return false;
}

/* The holder's tunSetDnsServers waits for the acknowledgement of part N,
 * which the service never sends; it is killed there. */
TEST_P(InitLockTest, HolderKilledWaitingForAnAcknowledgementIsTakenOverAndItsCommandAborted)
{
    int silentPart = GetParam();
    /* After the last record the service's result would come in the place of
     * the missing acknowledgement: it is silent too. */
    bool last = silentPart == 4;
    std::vector<std::string> args = {"--hold-partials", "--reply",
                                     "-15:" + std::to_string(silentPart) + "=silent", "--reply",
                                     "-12=5"};
    if (last) {
        args.push_back("--reply");
        args.push_back("-15=silent");
    }
    setUpSpace(args);
    pid_t holder = startChild([] {
        return tunSetDnsServers(0, "tun0", "10.0.0.1 10.0.0.2", "example.org") == -1 ? 0 : 1;
    });
    ASSERT_GT(holder, 1);
    ASSERT_TRUE(waitForReceived(initService, ZV_CMD_TUN_SET_DNS_SERVERS,
                                static_cast<size_t>(silentPart)));
    killHolder(holder);
    clearLog();
    long long start = monotonicMs();
    EXPECT_EQ(5, tunReset(0, "tun0"));
    EXPECT_LT(monotonicMs() - start, ZV_LOCK_WAIT_BOUND_MS + 1000);
    EXPECT_EQ(1, countNs('W', "initCmdPreamble",
                         "Took over the initSvcMsg mutex from process " + std::to_string(holder) +
                             ", which died holding it."));
    EXPECT_EQ(1, countNs('W', "initCmdPreamble",
                         "Aborting the command left unfinished at the init service of user 2."));
    /* The whole command had arrived: nothing was left to drop. */
    EXPECT_EQ(last ? 0u : 1u, recordEvents(initService, "dropped").size());
    EXPECT_TRUE(recordEvents(initService, "busy").empty()) << "refused before the abort";
    EXPECT_TRUE(initSvcMsgMutexFree());
}

INSTANTIATE_TEST_SUITE_P(EachAcknowledgement, InitLockTest, ::testing::Values(1, 2, 3, 4));

} // namespace
} // namespace zvtest
