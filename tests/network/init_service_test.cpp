/* The stand-in init service: who it answers, how it ends the space's init
 * process, and the sequence check of multi-record commands. */
#include "network_fixture.h"

#include <signal.h>
#include <sys/wait.h>

namespace zvtest {
namespace {

constexpr int32_t kNoReply = INT32_MIN;

class InitServiceTest : public SpaceNetworkTest {
protected:
    void TearDown() override
    {
        for (int fd : clients)
            close(fd);
        SpaceNetworkTest::TearDown();
    }

    int client()
    {
        int fd = rawClient();
        clients.push_back(fd);
        return fd;
    }

    /* Sends a record and reads one reply (kNoReply when none came). */
    int32_t exchange(int fd, const std::vector<uint8_t> &record)
    {
        if (!sendToInitService(fd, initService.socketPath, record))
            return kNoReply;
        RawReply reply = rawReceive(fd);
        return reply.length == 4 ? reply.value : kNoReply;
    }

    bool initAlive() { return waitpid(initPid, nullptr, WNOHANG) == 0; }

    std::vector<int> clients;
};

/* A two-record tunReset-shaped command of the space, fully answered. */
std::vector<std::vector<uint8_t>> resetCommand(int32_t user)
{
    return {initRecord(ZV_CMD_TUN_RESET, user, 0, 1, 28), initRecord(ZV_CMD_TUN_RESET, user, 0, 2, 0, "tun0")};
}

TEST_F(InitServiceTest, KillInitProcessEndsItRepliesDoneAndEndsTheService)
{
    setUpSpace();
    int fd = client();
    EXPECT_EQ(SVC_DONE, exchange(fd, initRecord(ZV_CMD_KILL_INIT_PROCESS, 0, kSpaceUser, 1, 0)));
    /* Gone before the reply: already a zombie, ended by SIGKILL. */
    int status = 0;
    ASSERT_EQ(initPid, waitpid(initPid, &status, WNOHANG));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    initPid = -1;
    EXPECT_EQ(0, waitChild(initService.pid, 10000));
    initService.pid = -1;
    EXPECT_EQ(1u, recordEvents(initService, "killed").size());
}

TEST_F(InitServiceTest, KillForAnotherSpaceOrWithAChosenAnswerEndsNothing)
{
    setUpSpace({"--reply", "-3=-1"});
    int fd = client();
    EXPECT_EQ(SVC_ABORT, exchange(fd, initRecord(ZV_CMD_KILL_INIT_PROCESS, 0, kSpaceUser + 1, 1, 0)));
    EXPECT_EQ(-1, exchange(fd, initRecord(ZV_CMD_KILL_INIT_PROCESS, 0, kSpaceUser, 1, 0)));
    EXPECT_TRUE(initAlive());
    auto violations = recordEvents(initService, "violation");
    ASSERT_EQ(1u, violations.size());
    EXPECT_EQ("other-space", violations[0]["reason"]);
    /* SIGTERM ends the service alone. */
    stopService(initService);
    EXPECT_TRUE(initAlive());
}

struct SendArgs {
    int fd;
    std::string path;
};

int sendTunCreate(void *arg)
{
    auto *args = static_cast<SendArgs *>(arg);
    return sendToInitService(args->fd, args->path, initRecord(ZV_CMD_TUN_CREATE, 1400, 0, 1, 0)) ? 0 : 1;
}

TEST_F(InitServiceTest, SenderThatIsNotRootOrSystemGetsNoReply)
{
    setUpSpace({"--reply", "-9=55"});
    int fd = client();
    SendArgs args{fd, initService.socketPath};
    /* Credentials are those of the process that sends, whoever made the socket. */
    ASSERT_EQ(0, runAs(10057, kSystemUser, sendTunCreate, &args));
    ASSERT_EQ(0, runAs(kSystemUser, 10057, sendTunCreate, &args));
    EXPECT_EQ(55, exchange(fd, initRecord(ZV_CMD_TUN_CREATE, 1400, 0, 1, 0)));
    EXPECT_TRUE(nothingQueued(fd));
    EXPECT_EQ(2u, recordEvents(initService, "refused").size());
    EXPECT_EQ(1u, receivedRecords(initService).size());
}

struct ViolationCase {
    const char *reason;
    std::vector<std::vector<uint8_t>> records; /* the last one is refused */
};

TEST_F(InitServiceTest, SequenceViolationsAreRefusedAndDropThePartialCommand)
{
    setUpSpace();
    const int32_t u = kSpaceUser;
    std::vector<uint8_t> padded = initRecord(ZV_CMD_TUN_RESET, u, 0, 1, 28);
    padded[23] = 1;
    const ViolationCase cases[] = {
        {"no-preamble", {initRecord(ZV_CMD_TUN_RESET, u, 0, 2, 0, "tun0")}},
        {"part-out-of-order",
         {initRecord(ZV_CMD_TUN_SET_DNS_SERVERS, u, 0, 1, 28), initRecord(ZV_CMD_TUN_SET_DNS_SERVERS, u, 0, 3, 24, "tun0")}},
        {"length-not-announced",
         {initRecord(ZV_CMD_TUN_RESET, u, 0, 1, 30), initRecord(ZV_CMD_TUN_RESET, u, 0, 2, 0, "tun0")}},
        {"code-changed",
         {initRecord(ZV_CMD_TUN_RESET, u, 0, 1, 28), initRecord(ZV_CMD_TUN_CHECK, u, 0, 2, 0, "tun0")}},
        {"arg-changed",
         {initRecord(ZV_CMD_TUN_RESET, u, 0, 1, 28), initRecord(ZV_CMD_TUN_RESET, u + 1, 0, 2, 0, "tun0")}},
        {"too-few-records",
         {initRecord(ZV_CMD_TUN_SET_DNS_SERVERS, u, 0, 1, 28), initRecord(ZV_CMD_TUN_SET_DNS_SERVERS, u, 0, 2, 0, "tun0")}},
        {"too-many-records",
         {initRecord(ZV_CMD_TUN_RESET, u, 0, 1, 28), initRecord(ZV_CMD_TUN_RESET, u, 0, 2, 24, "tun0")}},
        {"other-space", {initRecord(ZV_CMD_TUN_RESET, u + 1, 0, 1, 28)}},
        {"preamble-with-text", {initRecord(ZV_CMD_TUN_RESET, u, 0, 1, 28, "x")}},
        {"malformed", {padded}},
        {"malformed", {std::vector<uint8_t>(10, 0)}},
    };
    int fd = client();
    for (const ViolationCase &c : cases) {
        SCOPED_TRACE(c.reason);
        size_t violationsBefore = recordEvents(initService, "violation").size();
        for (size_t i = 0; i + 1 < c.records.size(); ++i)
            EXPECT_EQ(0, exchange(fd, c.records[i]));
        EXPECT_EQ(SVC_ABORT, exchange(fd, c.records.back()));
        auto violations = recordEvents(initService, "violation");
        ASSERT_EQ(violationsBefore + 1, violations.size());
        EXPECT_EQ(c.reason, violations.back()["reason"]);
        /* The half command is gone: a whole one goes through. */
        auto reset = resetCommand(u);
        EXPECT_EQ(0, exchange(fd, reset[0]));
        EXPECT_EQ(0, exchange(fd, reset[1]));
        EXPECT_EQ(0, rawReceive(fd).value); /* the result */
        EXPECT_EQ(violationsBefore + 1, recordEvents(initService, "violation").size());
    }
}

TEST_F(InitServiceTest, AbortRecordDropsThePartialCommandAndGetsNoReply)
{
    setUpSpace({"--reply", "-9=55", "--reply", "-12:1=31"});
    int fd = client();
    auto reset = resetCommand(kSpaceUser);
    EXPECT_EQ(31, exchange(fd, reset[0]));
    ASSERT_TRUE(sendToInitService(fd, initService.socketPath, initRecord(SVC_ABORT, 0, 0, 1, 0)));
    EXPECT_EQ(55, exchange(fd, initRecord(ZV_CMD_TUN_CREATE, 1400, 0, 1, 0)));
    EXPECT_TRUE(nothingQueued(fd));
    auto dropped = recordEvents(initService, "dropped");
    ASSERT_EQ(1u, dropped.size());
    EXPECT_EQ("abort", dropped[0]["reason"]);
    /* A fresh preamble starts a new command. */
    EXPECT_EQ(31, exchange(fd, reset[0]));
    EXPECT_EQ(0, exchange(fd, reset[1]));
    EXPECT_EQ(0, rawReceive(fd).value);
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
}

TEST_F(InitServiceTest, SingleRecordFromAnotherSenderLeavesThePartialCommandAlone)
{
    setUpSpace({"--reply", "-9=55", "--reply", "-12=77"});
    int first = client();
    int second = client();
    auto reset = resetCommand(kSpaceUser);
    EXPECT_EQ(0, exchange(first, reset[0]));
    EXPECT_EQ(55, exchange(second, initRecord(ZV_CMD_TUN_CREATE, 1400, 0, 1, 0)));
    EXPECT_EQ(0, exchange(first, reset[1]));
    EXPECT_EQ(77, rawReceive(first).value);
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
    EXPECT_EQ(1u, recordEvents(initService, "complete").size());
}

TEST_F(InitServiceTest, MultiRecordCommandStartedWhileAnotherIsPartialIsRefused)
{
    setUpSpace({"--reply", "-12=77"});
    int first = client();
    int second = client();
    auto reset = resetCommand(kSpaceUser);
    EXPECT_EQ(0, exchange(first, reset[0]));
    EXPECT_EQ(SVC_ABORT, exchange(second, reset[0]));
    EXPECT_EQ(0, exchange(first, reset[1]));
    EXPECT_EQ(77, rawReceive(first).value);
    auto violations = recordEvents(initService, "violation");
    ASSERT_EQ(1u, violations.size());
    EXPECT_EQ("interleaved", violations[0]["reason"]);
}

TEST_F(InitServiceTest, ChosenRefusalOfARecordDropsTheCommand)
{
    setUpSpace({"--reply", "-12:2=-201", "--reply", "-9=55"});
    int fd = client();
    auto reset = resetCommand(kSpaceUser);
    EXPECT_EQ(0, exchange(fd, reset[0]));
    EXPECT_EQ(SVC_ABORT, exchange(fd, reset[1]));
    /* No result follows a refusal. */
    EXPECT_EQ(55, exchange(fd, initRecord(ZV_CMD_TUN_CREATE, 1400, 0, 1, 0)));
    EXPECT_EQ(0, exchange(fd, reset[0]));
    EXPECT_EQ(1u, recordEvents(initService, "refused-record").size());
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
}

TEST_F(InitServiceTest, SilentAndTwiceAnswersAreTakenAsAnsweredOrSentTwice)
{
    setUpSpace({"--reply", "-9=twice:55", "--reply", "-12:1=silent", "--reply", "-12:2=31",
                "--reply", "-12=silent", "--reply", "-17=7", "--reply", "-3=silent"});
    int fd = client();
    /* twice: the one result comes two times, and nothing after it. */
    EXPECT_EQ(55, exchange(fd, initRecord(ZV_CMD_TUN_CREATE, 1400, 0, 1, 0)));
    EXPECT_EQ(55, rawReceive(fd).value);
    EXPECT_TRUE(nothingQueued(fd));
    /* silent: the preamble is taken (its text record is accepted after it)
     * but never acknowledged, so the first answer is the text record's; the
     * complete command gets no result, so the next answer is the one to the
     * command after it. */
    auto reset = resetCommand(kSpaceUser);
    ASSERT_TRUE(sendToInitService(fd, initService.socketPath, reset[0]));
    EXPECT_EQ(31, exchange(fd, reset[1]));
    EXPECT_EQ(7, exchange(fd, initRecord(ZV_CMD_SET_SPACE_NETWORK_MODE, 1, 0, 1, 0)));
    /* silent kill_init_process: nothing ended, nothing answered. */
    ASSERT_TRUE(sendToInitService(fd, initService.socketPath,
                                  initRecord(ZV_CMD_KILL_INIT_PROCESS, 0, kSpaceUser, 1, 0)));
    EXPECT_EQ(7, exchange(fd, initRecord(ZV_CMD_SET_SPACE_NETWORK_MODE, 1, 0, 1, 0)));
    EXPECT_TRUE(initAlive());
    EXPECT_TRUE(nothingQueued(fd));

    auto silent = recordEvents(initService, "silent");
    ASSERT_EQ(3u, silent.size());
    EXPECT_EQ("acknowledgement", silent[0]["kind"]);
    EXPECT_EQ("result", silent[1]["kind"]);
    EXPECT_EQ("-3", silent[2]["code"]);
    EXPECT_EQ(1u, recordEvents(initService, "complete").size());
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
    EXPECT_TRUE(recordEvents(initService, "killed").empty());
}

/* A sender that dies after its preamble: its own socket, the preamble of a
 * tunReset-shaped command acknowledged, then gone. Its pid, -1. */
pid_t ownerDiesAfterThePreamble(const std::string &socketPath, const std::vector<uint8_t> &preamble)
{
    pid_t owner = startChild([&] {
        int own = rawClient();
        if (!sendToInitService(own, socketPath, preamble))
            return 1;
        return rawReceive(own).value == 0 ? 0 : 2;
    });
    return waitChild(owner) == 0 ? owner : -1;
}

/* By default the command of a dead sender goes with it. */
TEST_F(InitServiceTest, CommandOfADeadSenderIsForgotten)
{
    setUpSpace({"--reply", "-12=77"});
    auto reset = resetCommand(kSpaceUser);
    pid_t owner = ownerDiesAfterThePreamble(initService.socketPath, reset[0]);
    ASSERT_GT(owner, 0);
    int fd = client();
    EXPECT_EQ(0, exchange(fd, reset[0]));
    EXPECT_EQ(0, exchange(fd, reset[1]));
    EXPECT_EQ(77, rawReceive(fd).value);
    auto dropped = recordEvents(initService, "dropped");
    ASSERT_EQ(1u, dropped.size());
    EXPECT_EQ("sender-gone", dropped[0]["reason"]);
    EXPECT_EQ(std::to_string(owner), dropped[0]["pid"]);
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
}

/* With --hold-partials, as on a device, it stays: every new multi-record
 * command is refused, and only an abort record (from anyone, without a
 * reply) frees the space. */
TEST_F(InitServiceTest, HeldCommandOfADeadSenderStaysUntilAnAbortFromAnyone)
{
    setUpSpace({"--hold-partials", "--reply", "-12=77", "--reply", "-9=55"});
    auto reset = resetCommand(kSpaceUser);
    pid_t owner = ownerDiesAfterThePreamble(initService.socketPath, reset[0]);
    ASSERT_GT(owner, 0);
    int fd = client();
    EXPECT_EQ(SVC_ABORT, exchange(fd, reset[0]));
    /* Single records are still answered; the held command stays. */
    EXPECT_EQ(55, exchange(fd, initRecord(ZV_CMD_TUN_CREATE, 1400, 0, 1, 0)));
    EXPECT_EQ(SVC_ABORT, exchange(fd, reset[0]));
    auto kept = recordEvents(initService, "kept");
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(std::to_string(owner), kept[0]["pid"]);
    EXPECT_EQ("sender-gone", kept[0]["reason"]);
    auto busy = recordEvents(initService, "busy");
    ASSERT_EQ(2u, busy.size());
    EXPECT_EQ(std::to_string(owner), busy[0]["held-pid"]);
    EXPECT_EQ("-12", busy[0]["held-code"]);

    ASSERT_TRUE(sendToInitService(fd, initService.socketPath, initRecord(SVC_ABORT, 0, 0, 1, 0)));
    EXPECT_EQ(0, exchange(fd, reset[0]));
    EXPECT_EQ(0, exchange(fd, reset[1]));
    EXPECT_EQ(77, rawReceive(fd).value);
    EXPECT_TRUE(nothingQueued(fd));
    auto dropped = recordEvents(initService, "dropped");
    ASSERT_EQ(1u, dropped.size());
    EXPECT_EQ("abort", dropped[0]["reason"]);
    EXPECT_EQ(std::to_string(owner), dropped[0]["owner-pid"]);
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
}

/* With --hold-partials a live sender's half command also keeps the space
 * busy, its own new preamble included; its own records still go on. */
TEST_F(InitServiceTest, HeldCommandRefusesEveryNewPreambleButGoesOn)
{
    setUpSpace({"--hold-partials", "--reply", "-12=77"});
    int first = client();
    int second = client();
    auto reset = resetCommand(kSpaceUser);
    EXPECT_EQ(0, exchange(first, reset[0]));
    EXPECT_EQ(SVC_ABORT, exchange(second, reset[0]));
    EXPECT_EQ(SVC_ABORT, exchange(first, reset[0]));
    EXPECT_EQ(0, exchange(first, reset[1]));
    EXPECT_EQ(77, rawReceive(first).value);
    EXPECT_EQ(0, exchange(second, reset[0]));
    EXPECT_EQ(2u, recordEvents(initService, "busy").size());
    EXPECT_TRUE(recordEvents(initService, "kept").empty());
    EXPECT_TRUE(recordEvents(initService, "violation").empty());
}

} // namespace
} // namespace zvtest
