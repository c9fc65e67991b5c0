/*
 * zv-spaces against a sandbox with two spaces, made by asking the create
 * service directly (no placement code involved).
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <libnamespaces.h>

#include "raw_socket.h"
#include "spaces_fixture.h"

namespace zvtest {
namespace {

/* Runs zv-spaces with args; its standard output, "" on failure. */
std::string runSpacesTool(const std::vector<std::string> &args)
{
    std::string outPath = workDir() + "/zv-spaces.out";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(127);
        std::string program = builtProgram("zv-spaces");
        std::vector<char *> argv = {&program[0]};
        std::vector<std::string> copy = args;
        for (std::string &arg : copy)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (waitChild(pid) != 0)
        return "";
    std::ifstream in(outPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string jsonSpace(int user, int initPid, unsigned long pidNs, unsigned long mntNs,
                      unsigned pidProcs, unsigned mntProcs)
{
    return "{\"user\":" + std::to_string(user) + ",\"initPid\":" + std::to_string(initPid) +
           ",\"pidNamespace\":" + std::to_string(pidNs) + ",\"mountNamespace\":" +
           std::to_string(mntNs) + ",\"pidNamespaceProcesses\":" + std::to_string(pidProcs) +
           ",\"mountNamespaceProcesses\":" + std::to_string(mntProcs) +
           ",\"flags\":0,\"initServiceAddress\":\"/dev/socket/zv/initSvc" +
           std::to_string(user) + "\"}";
}

/* A process that sits in the mount namespace of pid until its pipe closes. */
pid_t visitMountNamespace(pid_t pid, int *release)
{
    int gate[2];
    int ready[2];
    if (pipe2(gate, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(gate[1]);
        close(ready[0]);
        std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char byte = fd >= 0 && setns(fd, CLONE_NEWNS) == 0 ? 'R' : 'F';
        ssize_t ignored = write(ready[1], &byte, 1);
        ignored = read(gate[0], &byte, 1);
        (void)ignored;
        _exit(0);
    }
    close(gate[0]);
    close(ready[1]);
    char byte = 0;
    bool joined = read(ready[0], &byte, 1) == 1 && byte == 'R';
    close(ready[0]);
    *release = gate[1];
    return joined ? child : -1;
}

TEST_F(SpacesTest, SpacesToolListsBothSpacesWithTheirNamespacesAndProcesses)
{
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 10), 0);
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 11), 0);
    std::vector<int> found = slotInitPidsFromChild({10, 11});
    ASSERT_GT(found[0], 0);
    ASSERT_GT(found[1], 0);

    int release = -1;
    pid_t visitor = visitMountNamespace(found[0], &release);
    ASSERT_GT(visitor, 0);
    std::string json = runSpacesTool({"--json"});
    std::string table = runSpacesTool({});
    close(release);
    waitChild(visitor);

    std::string expected =
        "{\"spaces\":[" +
        jsonSpace(10, found[0], nsInode(found[0], "pid"), nsInode(found[0], "mnt"), 1, 2) + "," +
        jsonSpace(11, found[1], nsInode(found[1], "pid"), nsInode(found[1], "mnt"), 1, 1) +
        "]}\n";
    EXPECT_EQ(json, expected);

    std::istringstream lines(table);
    std::string header, first, second, extra;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, extra));
    EXPECT_EQ(header.compare(0, 4, "USER"), 0);
    std::istringstream row(first);
    std::string user, initPid, pidNs, mntNs, pidProcs, mntProcs, flags, address;
    row >> user >> initPid >> pidNs >> mntNs >> pidProcs >> mntProcs >> flags >> address;
    EXPECT_EQ(user, "10");
    EXPECT_EQ(initPid, std::to_string(found[0]));
    EXPECT_EQ(mntProcs, "2");
    EXPECT_EQ(flags, "0x00000000");
    EXPECT_EQ(address, "/dev/socket/zv/initSvc10");

    EXPECT_EQ(createServiceRequest(ZV_REQ_FREE_NAMESPACE, 10), 0);
    EXPECT_EQ(createServiceRequest(ZV_REQ_FREE_NAMESPACE, 11), 0);
}

/* A released space, and every space when the service stops, leaves no
 * init process behind. */
TEST_F(SpacesTest, ReleasedAndRemainingSpacesLeaveNoInitBehind)
{
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 10), 0);
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 11), 0);
    std::vector<int> found = slotInitPidsFromChild({10, 11});
    ASSERT_TRUE(isSpaceInit(found[0]) && isSpaceInit(found[1]));

    EXPECT_EQ(createServiceRequest(ZV_REQ_FREE_NAMESPACE, 10), 0);
    EXPECT_FALSE(isSpaceInit(found[0]));
    EXPECT_TRUE(isSpaceInit(found[1]));
    stopSpaceServices(services_);
    EXPECT_FALSE(isSpaceInit(found[1]));
}

/* The create service checks every datagram's credentials itself: the
 * system user with a stranger's group may write to its socket but is not
 * served, and no space is made. */
TEST_F(SpacesTest, CreateServiceRefusesASenderOutsideRootAndSystem)
{
    constexpr gid_t kStrangerGroup = 1234;
    EXPECT_EQ(runAs(1000, kStrangerGroup,
                    [](void *) { return createServiceSend(ZV_REQ_CREATE_NAMESPACE, 10) ? 0 : 1; },
                    nullptr),
              0);
    std::vector<std::string> lines = waitForRecord(services_.namespaceService, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("refused ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("uid=1000 gid=1234"), std::string::npos) << lines[0];
    /* A served request after it shows that nothing else came of the first. */
    EXPECT_EQ(createServiceRequest(ZV_REQ_FREE_NAMESPACE, 10), -1);
    EXPECT_EQ(recordedCodes(services_), std::vector<int>({ZV_REQ_FREE_NAMESPACE}));
}

/* A silent create service takes the request and does nothing for it: no
 * space, no slot, no answer (the first answer on the socket is that of the
 * request after it). */
TEST_F(SpacesTest, SilentCreateServiceRecordsTheRequestAndNeitherCreatesNorAnswers)
{
    restart({}, {"--reply", "-18=silent"});
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(createServiceSendFrom(fd, ZV_REQ_CREATE_NAMESPACE, 10));
    ASSERT_TRUE(createServiceSendFrom(fd, ZV_REQ_FREE_NAMESPACE, 10));
    RawReply reply = rawReceive(fd, 5000);
    EXPECT_EQ(reply.length, 4);
    EXPECT_EQ(reply.value, -1) << "the free request finds no space";
    EXPECT_EQ(rawReceive(fd, 0).length, -1);
    close(fd);
    EXPECT_EQ(recordedCodes(services_),
              std::vector<int>({ZV_REQ_CREATE_NAMESPACE, ZV_REQ_FREE_NAMESPACE}));
    EXPECT_EQ(slotInitPidsFromChild({10})[0], 0);
}

} // namespace
} // namespace zvtest
