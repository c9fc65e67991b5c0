/*
 * The stand-in namespace service, driven through a bare socket.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libnamespaces.h>

#include "raw_socket.h"
#include "zv_test_support.h"

namespace {

using zvtest::RawReply;

constexpr const char kSocket[] = "/dev/socket/zv/zvService";
constexpr size_t kRegionSize = ZV_NAMESPACE_DATA_SIZE;

std::string serviceLine(int code, int arg1, int arg2, int arg3, int uid, int gid, int pid,
                        int len)
{
    return "code=" + std::to_string(code) + " arg1=" + std::to_string(arg1) +
           " arg2=" + std::to_string(arg2) + " arg3=" + std::to_string(arg3) +
           " uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) +
           " pid=" + std::to_string(pid) + " len=" + std::to_string(len);
}

class NamespaceServiceTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &args = {})
    {
        service_ = zvtest::startNamespaceService(args, kSocket);
        ASSERT_GT(service_.pid, 0);
        client_ = zvtest::rawClient();
        ASSERT_GE(client_, 0) << strerror(errno);
    }
    void TearDown() override
    {
        if (client_ >= 0)
            close(client_);
        zvtest::stopService(service_);
    }
    RawReply ask(int32_t code, int32_t arg1 = 0, int32_t arg2 = 0, int32_t arg3 = 0)
    {
        EXPECT_TRUE(zvtest::rawSendServiceMsg(client_, kSocket, code, arg1, arg2, arg3));
        return zvtest::rawReceive(client_);
    }

    zvtest::ServiceProcess service_;
    int client_ = -1;
};

void *mapRegion(int fd)
{
    void *map = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : map;
}

bool isAllZero(const void *region)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(region);
    for (size_t i = 0; i < kRegionSize; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

TEST_F(NamespaceServiceTest, RegionRequestsShareOneZeroedRegionPerCode)
{
    start();
    RawReply first = ask(ZV_REQ_NAMESPACE_DATA_FD);
    RawReply second = ask(ZV_REQ_NAMESPACE_DATA_FD);
    RawReply pidTable = ask(ZV_REQ_PID_TABLE_FD);
    for (const RawReply *reply : {&first, &second, &pidTable}) {
        ASSERT_EQ(reply->length, 4);
        EXPECT_EQ(reply->value, SVC_FD_FOLLOWS);
        ASSERT_EQ(reply->fds.size(), 1u);
        EXPECT_FALSE(reply->controlTruncated);
        EXPECT_TRUE(fcntl(reply->fds[0], F_GETFD) & FD_CLOEXEC);
        struct stat st;
        ASSERT_EQ(fstat(reply->fds[0], &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(kRegionSize));
    }
    void *a = mapRegion(first.fds[0]);
    void *b = mapRegion(second.fds[0]);
    void *p = mapRegion(pidTable.fds[0]);
    ASSERT_TRUE(a && b && p);
    EXPECT_TRUE(isAllZero(a));
    EXPECT_TRUE(isAllZero(p));

    static_cast<unsigned char *>(a)[0] = 0x5a;
    static_cast<unsigned char *>(a)[kRegionSize - 1] = 0xa5;
    EXPECT_EQ(static_cast<unsigned char *>(b)[0], 0x5a);
    EXPECT_EQ(static_cast<unsigned char *>(b)[kRegionSize - 1], 0xa5);
    EXPECT_TRUE(isAllZero(p)) << "the pid table must be a region of its own";

    munmap(a, kRegionSize);
    munmap(b, kRegionSize);
    munmap(p, kRegionSize);
    zvtest::closeAll(first.fds);
    zvtest::closeAll(second.fds);
    zvtest::closeAll(pidTable.fds);

    auto lines = zvtest::readRecord(service_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], serviceLine(-2, 0, 0, 0, 0, 0, getpid(), 16));
    EXPECT_EQ(lines[2], serviceLine(-1, 0, 0, 0, 0, 0, getpid(), 16));
}

TEST_F(NamespaceServiceTest, UnscrambledRequestIsMisread)
{
    start();
    ServiceMsg plain{ZV_REQ_NAMESPACE_DATA_FD, 0, 0, 0};
    ASSERT_TRUE(zvtest::rawSend(client_, kSocket, &plain, sizeof(plain), false));
    RawReply reply = zvtest::rawReceive(client_);
    EXPECT_EQ(reply.length, 4);
    EXPECT_EQ(reply.value, -1);
    EXPECT_TRUE(reply.fds.empty());
    zvtest::closeAll(reply.fds);
    auto lines = zvtest::readRecord(service_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("code=-2 ", 0), std::string::npos) << lines[0];
}

TEST_F(NamespaceServiceTest, DefaultRepliesFollowTheCatalogue)
{
    start();
    struct Case {
        int32_t code;
        int32_t expected;
    };
    const Case cases[] = {
        {ZV_REQ_SEND_PID, -1},       {ZV_REQ_MNTBNDNET_UID, 0}, {ZV_REQ_UMNTNET_UID, 0},
        {ZV_REQ_NETNS_CONNECT_SETUP, 0}, {ZV_REQ_CHANGE_VETH_NET, 0}, {-99, -1},
        {ZV_REQ_CREATE_NAMESPACE, -1},
    };
    for (const Case &c : cases) {
        RawReply reply = ask(c.code, 11, 12, 13);
        EXPECT_EQ(reply.length, 4) << c.code;
        EXPECT_EQ(reply.value, c.expected) << c.code;
        EXPECT_TRUE(reply.fds.empty()) << c.code;
        zvtest::closeAll(reply.fds);
    }
    auto lines = zvtest::readRecord(service_);
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    EXPECT_EQ(lines[0], serviceLine(ZV_REQ_SEND_PID, 11, 12, 13, 0, 0, getpid(), 16));
}

TEST_F(NamespaceServiceTest, HelperRequestsAreDoneAndRecordedWithoutTheSecret)
{
    start();
    struct Case {
        int32_t code;
        std::string text;
        std::string recorded;
    };
    const Case cases[] = {
        {ZV_HELPER_UNMOUNT_REMOVABLE, "10", "text=10"},
        {ZV_HELPER_WIPE_REMOVABLE, "7 a\nb", "text=7\\x20a\\x0ab"},
        {ZV_HELPER_MOUNT_REMOVABLE, "10 0123 4567 secretauth", "text=10\\x200123\\x204567\\x20<hidden:10>"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> message = zvtest::helperMsg(c.code, c.text);
        ASSERT_TRUE(zvtest::rawSend(client_, kSocket, message.data(), message.size()));
        RawReply reply = zvtest::rawReceive(client_);
        EXPECT_EQ(reply.value, SVC_DONE) << c.code;
        zvtest::closeAll(reply.fds);
    }
    auto lines = zvtest::readRecord(service_);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        std::string expected = "code=" + std::to_string(cases[i].code) +
                               " length=" + std::to_string(cases[i].text.size()) + " " +
                               cases[i].recorded + " uid=0 gid=0 pid=" +
                               std::to_string(getpid()) +
                               " len=" + std::to_string(16 + cases[i].text.size());
        EXPECT_EQ(lines[i], expected);
    }
    EXPECT_EQ(zvtest::countLogContaining("secretauth"), 0);
}

TEST_F(NamespaceServiceTest, MalformedRequestsGetMinusOne)
{
    start();
    std::vector<uint8_t> tooShort = {1, 2, 3, 4};
    std::vector<uint8_t> lyingHelper = zvtest::helperMsg(ZV_HELPER_WIPE_REMOVABLE, "10");
    int32_t wrongLength = 5;
    memcpy(lyingHelper.data() + 4, &wrongLength, sizeof(wrongLength));
    std::vector<uint8_t> longServiceMsg(20, 0);
    for (const auto *bytes : {&tooShort, &lyingHelper, &longServiceMsg}) {
        ASSERT_TRUE(zvtest::rawSend(client_, kSocket, bytes->data(), bytes->size()));
        RawReply reply = zvtest::rawReceive(client_);
        EXPECT_EQ(reply.length, 4);
        EXPECT_EQ(reply.value, -1);
        EXPECT_TRUE(reply.fds.empty());
        zvtest::closeAll(reply.fds);
    }
    auto lines = zvtest::readRecord(service_);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string &line : lines)
        EXPECT_EQ(line.rfind("malformed ", 0), 0u) << line;
}

TEST_F(NamespaceServiceTest, ChosenRepliesBehaveAsSpecified)
{
    start({"--reply", "-6=1", "--reply", "-6=42", "--reply", "-7=fd:7", "--reply", "-2=nofd",
           "--reply", "-1=twofd", "--reply", "-20=short", "--reply", "-22=empty", "--reply",
           "-4=none"});
    struct Case {
        int32_t code;
        ssize_t length;
        int32_t value;
        size_t fds;
    };
    const Case cases[] = {
        {ZV_REQ_MNTBNDNET_UID, 4, 42, 0},       /* the last --reply wins */
        {ZV_REQ_UMNTNET_UID, 4, 7, 1},          /* a value with a descriptor */
        {ZV_REQ_NAMESPACE_DATA_FD, 4, SVC_FD_FOLLOWS, 0},
        {ZV_REQ_PID_TABLE_FD, 4, SVC_FD_FOLLOWS, 2},
        {ZV_REQ_NETNS_CONNECT_SETUP, 2, 0, 0},
        {ZV_REQ_CHANGE_VETH_NET, 0, 0, 0},
    };
    for (const Case &c : cases) {
        RawReply reply = ask(c.code);
        EXPECT_EQ(reply.length, c.length) << c.code;
        if (c.length == 4) {
            EXPECT_EQ(reply.value, c.value) << c.code;
        }
        EXPECT_EQ(reply.fds.size(), c.fds) << c.code;
        zvtest::closeAll(reply.fds);
    }
    /* "none": the next answer to come is the one to the request after it,
     * which also shows the service still serving. */
    ASSERT_TRUE(zvtest::rawSendServiceMsg(client_, kSocket, ZV_REQ_SEND_PID, 1, 2, 0));
    EXPECT_EQ(ask(ZV_REQ_MNTBNDNET_UID).value, 42) << "none: no reply";
    EXPECT_EQ(zvtest::rawReceive(client_, 0).length, -1);
}

/* "silent" takes the request and never answers; "twice:N" answers N two
 * times. Each shows in the order of what arrives on the socket. */
TEST_F(NamespaceServiceTest, SilentRequestIsRecordedAndTwiceIsAnsweredTwice)
{
    start({"--reply", "-7=silent", "--reply", "-6=twice:42", "--reply", "-20=5"});
    ASSERT_TRUE(zvtest::rawSendServiceMsg(client_, kSocket, ZV_REQ_UMNTNET_UID, 0, 10, 0));
    EXPECT_EQ(ask(ZV_REQ_NETNS_CONNECT_SETUP).value, 5) << "silent: no reply";
    RawReply first = ask(ZV_REQ_MNTBNDNET_UID);
    RawReply second = zvtest::rawReceive(client_);
    EXPECT_EQ(first.length, 4);
    EXPECT_EQ(first.value, 42);
    EXPECT_EQ(second.length, 4);
    EXPECT_EQ(second.value, 42);
    EXPECT_TRUE(first.fds.empty() && second.fds.empty());
    EXPECT_EQ(ask(ZV_REQ_NETNS_CONNECT_SETUP).value, 5) << "twice: a third answer came";
    auto lines = zvtest::readRecord(service_);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], serviceLine(ZV_REQ_UMNTNET_UID, 0, 10, 0, 0, 0, getpid(), 16));
}

/* The initialising client's steps as the library takes them: the
 * semaphore (the mark) first, the flag set to 1 a few steps later. */
struct InitialisingClient {
    uint8_t *region;
    void markInitialised() { memset(region, 0x5a, 16); }
    void setNetFlag() { region[offsetof(NamespaceData, netNamespacesDisabled)] = 1; }
    uint8_t netFlag() const
    {
        return __atomic_load_n(&region[offsetof(NamespaceData, netNamespacesDisabled)],
                               __ATOMIC_ACQUIRE);
    }
};

/* Waits (bounded) until the flag reads 0. */
bool netFlagClears(const InitialisingClient &client)
{
    for (int waited = 0; waited < 5000; ++waited) {
        if (client.netFlag() == 0)
            return true;
        usleep(1000);
    }
    return false;
}

TEST_F(NamespaceServiceTest, EnableNetNamespacesClearsTheFlagOnlyAfterTheClientSetIt)
{
    for (bool enable : {true, false}) {
        SCOPED_TRACE(enable ? "--enable-net-namespaces" : "without the option");
        start(enable ? std::vector<std::string>{"--enable-net-namespaces"}
                     : std::vector<std::string>{});
        RawReply reply = ask(ZV_REQ_NAMESPACE_DATA_FD);
        ASSERT_EQ(reply.fds.size(), 1u);
        InitialisingClient client{static_cast<uint8_t *>(mapRegion(reply.fds[0]))};
        ASSERT_NE(client.region, nullptr);
        client.markInitialised();
        /* A round trip lets the service look at the marked region before the
         * flag is set: a switch that wrote 0 at the mark alone would be
         * undone by the client's 1 below. */
        EXPECT_EQ(ask(ZV_REQ_MNTBNDNET_UID).value, 0);
        client.setNetFlag();
        if (enable) {
            EXPECT_TRUE(netFlagClears(client));
            auto lines = zvtest::waitForRecord(service_, 3);
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[2], "net-namespaces-enabled");
        } else {
            EXPECT_EQ(ask(ZV_REQ_MNTBNDNET_UID).value, 0);
            EXPECT_EQ(client.netFlag(), 1);
            EXPECT_EQ(zvtest::readRecord(service_).size(), 3u);
        }
        /* Nothing else of the region was touched. */
        EXPECT_EQ(client.region[0], 0x5a);
        EXPECT_EQ(client.region[offsetof(NamespaceData, namespacesDisabled)], 0);
        munmap(client.region, kRegionSize);
        zvtest::closeAll(reply.fds);
        close(client_);
        client_ = -1;
        zvtest::stopService(service_);
    }
}

TEST(NamespaceServiceOptions, BadReplyChoiceIsRejected)
{
    for (const char *choice : {"-6", "-6=", "x=1", "-6=fd:", "-6=12abc", "-6=maybe", "-2=region:",
                               "-2=region:-1", "-6=twice:", "-6=twice", "-6=silently"}) {
        int status = zvtest::runProgram({zvtest::builtProgram("zv-namespace-service"), "--socket",
                                         "/dev/socket/zv/unused", "--reply", choice});
        EXPECT_EQ(status, 1) << choice;
        EXPECT_NE(access("/dev/socket/zv/unused", F_OK), 0) << choice;
    }
}

struct SenderCase {
    uid_t uid;
    gid_t gid;
    bool admitted;
};

/* One request with the child's ids, from the client socket it inherited. */
int sendFromChild(void *arg)
{
    int fd = *static_cast<int *>(arg);
    return zvtest::rawSendServiceMsg(fd, kSocket, ZV_REQ_MNTBNDNET_UID, 5, 6, 0) ? 0 : 3;
}

TEST_F(NamespaceServiceTest, OnlyRootAndSystemIdsAreServed)
{
    constexpr int32_t kMarkerReply = 77;
    start({"--reply", "-7=" + std::to_string(kMarkerReply)});
    const SenderCase cases[] = {
        {1234, 1000, false}, {0, 1234, false}, {1000, 0, true}, {1000, 1000, true},
    };
    for (const SenderCase &c : cases) {
        std::string ids = "uid=" + std::to_string(c.uid) + " gid=" + std::to_string(c.gid);
        SCOPED_TRACE(ids);
        zvtest::clearLog();
        size_t before = zvtest::readRecord(service_).size();
        ASSERT_EQ(zvtest::runAs(c.uid, c.gid, sendFromChild, &client_), 0);
        /* Root's marker goes after it: any answer to the child comes first. */
        RawReply first = ask(ZV_REQ_UMNTNET_UID);
        zvtest::closeAll(first.fds);
        if (c.admitted) {
            EXPECT_EQ(first.length, 4);
            EXPECT_EQ(first.value, 0);
            EXPECT_EQ(zvtest::rawReceive(client_).value, kMarkerReply);
        } else {
            EXPECT_EQ(first.value, kMarkerReply) << "a refused sender got an answer";
        }
        auto lines = zvtest::waitForRecord(service_, before + 2);
        ASSERT_EQ(lines.size(), before + 2);
        const std::string &line = lines[before];
        if (c.admitted) {
            EXPECT_EQ(line.rfind("code=-6 arg1=5 arg2=6 arg3=0 " + ids + " pid=", 0), 0u) << line;
            continue;
        }
        EXPECT_EQ(line.rfind("refused pid=", 0), 0u) << line;
        EXPECT_NE(line.find(ids), std::string::npos) << line;
        int refusals = 0;
        for (const zvtest::LogLine &log : zvtest::readLog()) {
            if (log.tag == "ZvNamespaceService" && log.priority == 'E' &&
                log.text.rfind("refused request from pid=", 0) == 0 &&
                log.text.find(ids) != std::string::npos)
                ++refusals;
        }
        EXPECT_EQ(refusals, 1);
    }
}

TEST_F(NamespaceServiceTest, SocketIsGroupOnlyAndGoesAwayOnStop)
{
    start();
    struct stat st;
    ASSERT_EQ(stat(kSocket, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    zvtest::stopService(service_);
    EXPECT_NE(access(kSocket, F_OK), 0);
}

TEST(NamespaceServiceSocket, StaleSocketIsReplacedButLiveOneIsKept)
{
    /* A socket file whose owner is gone. */
    int stale = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stale, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, kSocket, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    close(stale);

    zvtest::ServiceProcess first = zvtest::startNamespaceService({}, kSocket);
    ASSERT_GT(first.pid, 0);

    /* A second service must not steal the live socket. */
    EXPECT_EQ(zvtest::runProgram({zvtest::builtProgram("zv-namespace-service"), "--socket",
                                  kSocket}),
              1);

    int client = zvtest::rawClient();
    ASSERT_TRUE(zvtest::rawSendServiceMsg(client, kSocket, ZV_REQ_MNTBNDNET_UID));
    EXPECT_EQ(zvtest::rawReceive(client).value, 0);
    close(client);
    EXPECT_EQ(zvtest::readRecord(first).size(), 1u);
    zvtest::stopService(first);
}

/* Starts the service on socketPath and stops it again once it is bound;
 * false when it gave up first (the name was taken, for instance). */
bool startAndStopService(const std::string &socketPath)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        std::string program = zvtest::builtProgram("zv-namespace-service");
        int readyFd = dup(ready[1]); /* without close-on-exec */
        std::string readyArg = std::to_string(readyFd);
        execl(program.c_str(), program.c_str(), "--socket", socketPath.c_str(), "--ready-fd",
              readyArg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char byte;
    bool bound = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return bound;
}

/* The owner of the socket directory (the system user) swaps a link to a
 * root-only file in at the service's socket name, over and over, while the
 * service starts as root: the file must keep its mode and owner. */
TEST(NamespaceServiceSocket, LinkSwappedInAtTheSocketNameChangesNoOutsideFile)
{
    constexpr uid_t kRacer = 1000;
    constexpr int kRounds = 300;
    const std::string outside = zvtest::workDir() + "/outside";
    int file = open(outside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
    ASSERT_EQ(chmod(outside.c_str(), 0600), 0);

    pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        if (setgid(kRacer) != 0 || setuid(kRacer) != 0)
            _exit(1);
        const std::string draft = std::string(kSocket) + ".draft";
        /* Frees the name for the service's bind, then puts the link over
         * whatever the bind made there. */
        for (;;) {
            unlink(kSocket);
            unlink(draft.c_str());
            if (symlink(outside.c_str(), draft.c_str()) == 0)
                rename(draft.c_str(), kSocket);
        }
    }
    int bound = 0;
    for (int round = 0; round < kRounds; ++round)
        bound += startAndStopService(kSocket) ? 1 : 0;
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
    unlink(kSocket);
    unlink((std::string(kSocket) + ".draft").c_str());

    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_GT(bound, 0) << "the service never got its socket: the window was never open";
}

} // namespace
