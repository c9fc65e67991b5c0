#include "placement_fixture.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zvtest {

namespace {

constexpr const char kReadyOption[] = "--ready-fd";
constexpr const char kOwnProcOption[] = "--own-proc";

/* The space's init is the stand-in namespace init under the name asked
 * for: it writes its ready byte from its own main, so once the byte is read
 * its command line is the new one. (The end of a close-on-exec pipe comes
 * too early: the kernel closes it before it sets up the new command line.)
 * With ownProc it mounts the /proc of its pid namespace itself, as the
 * create service has it do for every space. */
[[noreturn]] void runInit(const char *program, const char *name, bool ownProc,
                          bool ownNamespaces, int syncFd)
{
    /* Nothing of this mount namespace reaches the test's. */
    if (ownNamespaces && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(20);
    /* The ready byte's descriptor alone survives the exec. */
    if (fcntl(syncFd, F_SETFD, 0) != 0)
        _exit(22);
    char fd[16];
    snprintf(fd, sizeof(fd), "%d", syncFd);
    const char *ownProcOption = ownProc ? kOwnProcOption : nullptr;
    execl(program, name, kReadyOption, fd, ownProcOption, static_cast<char *>(nullptr));
    _exit(23);
}

} // namespace

SpaceInit::~SpaceInit()
{
    endSpaceInit(this);
}

void endSpaceInit(SpaceInit *init)
{
    if (init->pid > 1) {
        kill(init->pid, SIGKILL);
        waitpid(init->pid, nullptr, 0);
    }
    init->pid = -1;
}

bool startSpaceInit(SpaceInit *init, const char *name, bool ownProc, bool ownPidNamespace)
{
    const std::string program = builtProgram("zv-namespace-init");
    int sync[2];
    if (pipe2(sync, O_CLOEXEC) != 0)
        return false;
    /* fork with new namespaces: the child is pid 1 of its own. */
    unsigned long flags = ownPidNamespace ? CLONE_NEWNS | CLONE_NEWPID : 0;
    long pid = syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        close(sync[0]);
        runInit(program.c_str(), name, ownProc, ownPidNamespace, sync[1]);
    }
    close(sync[1]);
    if (pid < 0) {
        close(sync[0]);
        return false;
    }
    init->pid = static_cast<pid_t>(pid);
    /* The ready byte, or the end of file of a child that failed. */
    struct pollfd p = {sync[0], POLLIN, 0};
    bool ready = poll(&p, 1, kPeerTimeoutMs) == 1;
    char c;
    ready = ready && read(sync[0], &c, 1) == 1;
    close(sync[0]);
    return ready && isProcessName(init->pid, name);
}

unsigned long namespaceInode(const std::string &pid, const char *kind)
{
    struct stat st;
    std::string path = "/proc/" + pid + "/ns/" + kind;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<unsigned long>(st.st_ino);
}

int countDescriptors()
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    int count = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur && fd < 4096; ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++count;
    return count;
}

int32_t PeerRequest::word(int index) const
{
    int32_t value = 0;
    memcpy(&value, bytes + index * sizeof(value), sizeof(value));
    return value;
}

PeerRequest receiveRequest(const RawPeer &peer, const char *key)
{
    PeerRequest request;
    request.length = peerReceive(peer, request.bytes, sizeof(request.bytes), &request.from);
    if (request.length > 0)
        xorMsg(reinterpret_cast<char *>(request.bytes), static_cast<int>(request.length), key,
               ZV_SCRAMBLE_KEY_LENGTH);
    return request;
}

bool peerIsQuiet(const RawPeer &peer)
{
    char byte;
    return recv(peer.fd, &byte, sizeof(byte), MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

int countNsPrefix(char priority, const std::string &name, const std::string &prefix)
{
    int count = 0;
    for (const LogLine &line : readLog()) {
        if (line.buffer != "main" || line.priority != priority || line.tag != kNsTag)
            continue;
        size_t space = line.text.find(' ');
        if (space != std::string::npos && isNsMessage(line.text.substr(0, space + 1) + "x", name, "x") &&
            line.text.compare(space + 1, prefix.size(), prefix) == 0)
            ++count;
    }
    return count;
}

int waitForLog(const std::function<int()> &count)
{
    constexpr long kPollNs = 10 * 1000 * 1000;
    for (int waited = 0; waited < kPeerTimeoutMs; waited += 10) {
        int value = count();
        if (value != 0)
            return value;
        struct timespec pause = {0, kPollNs};
        nanosleep(&pause, nullptr);
    }
    return count();
}

NamespaceTable *allocateSpace(int user, pid_t initPid, const std::string &initService)
{
    NamespaceTable *table = createNamespaceTable(namespaceData, user);
    if (table == nullptr)
        return nullptr;
    table->initPid = initPid;
    if (!initService.empty())
        prepareAddress(&table->initSvcAddr, initService.c_str());
    return table;
}

void resetPlacementState()
{
    if (pidTable != nullptr)
        munmap(const_cast<PidTable *>(pidTable), ZV_PID_TABLE_SIZE);
    pidTable = nullptr;
    if (pidTableFd >= 0)
        close(pidTableFd);
    pidTableFd = -1;
    for (int key = 0; key < ZV_NS_CACHE_KEYS; ++key)
        dropCachedNamespaceFds(key);
}

void PlacementTest::SetUp()
{
    LibraryTest::SetUp();
    resetPlacementState();
}

void PlacementTest::TearDown()
{
    resetPlacementState();
    LibraryTest::TearDown();
}

void PlacementTest::startRegion(const std::vector<std::string> &args)
{
    startService(args);
    ASSERT_TRUE(prepareNamespaceData());
    ASSERT_NE(nullptr, namespaceData);
}

void PlacementTest::bindCreatePeer()
{
    ASSERT_TRUE(bindPeer(&createPeer, kCreateSocket)) << strerror(errno);
}

void PlacementTest::bindInitPeer(const std::string &path)
{
    ASSERT_TRUE(bindPeer(&initPeer, path)) << strerror(errno);
}

void PlacementTest::serveKill(int user, int32_t reply, const std::function<void()> &beforeReply)
{
    PeerRequest kill = receiveRequest(initPeer, ZV_INIT_SERVICE_KEY);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(InitCmd)), kill.length);
    EXPECT_EQ(ZV_CMD_KILL_INIT_PROCESS, kill.word(0));
    EXPECT_EQ(user, kill.word(2));
    beforeReply();
    ASSERT_TRUE(peerReply(initPeer, kill.from, reply));
}

void PlacementTest::serveRelease(int user, const std::function<void()> &beforeReply)
{
    PeerRequest release = receiveRequest(createPeer, ZV_INIT_SERVICE_KEY);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(ServiceMsg)), release.length);
    EXPECT_EQ(ZV_REQ_FREE_NAMESPACE, release.word(0));
    EXPECT_EQ(user, release.word(2));
    beforeReply();
    ASSERT_TRUE(peerReply(createPeer, release.from, 0));
}

int PlacementTest::runServed(const std::function<int()> &fn, const std::function<void()> &serve)
{
    pid_t child = startChild(fn);
    serve();
    return waitChild(child);
}

} // namespace zvtest
