/*
 * Fault injection over the service exchanges: for each kind of system call
 * an exchange makes (sendmsg, recvmsg, poll, socket, bind, connect, mmap,
 * open, openat), the n-th call fails (for a lasting condition, every later
 * one too), for every n until the operation makes fewer calls than that,
 * during: obtaining the region, pid lookups that miss the table (one in a
 * process that inherited its client sockets), a placement that creates a
 * space and placements into an existing one, a teardown, a multi-record and
 * a single-record init command, a subnet check that finds a collision and a
 * storage helper request. The operation runs on a worker thread while the
 * main thread watches the time. After every fault:
 *   - a fault the operation absorbs gives the result of a run without it;
 *     any other gives one of its failure values and a line that goes with
 *     that value;
 *   - no descriptor and no shared mapping is left beyond those the library
 *     keeps (its client sockets, the regions, the namespace cache);
 *   - no lock is held: both shared locks' holder words are 0 and their
 *     mutexes free, and another thread takes each client socket's lock at
 *     once;
 *   - the next operation of the same kind, without a fault and on another
 *     thread, succeeds;
 *   - nothing hangs: every operation ends within the watchdog, or the
 *     program stops there with the case named.
 *
 * What a failed call means (socket_interpose.cpp): a failed recvmsg loses
 * the datagram it would have received (only receives that find one count);
 * a failed sendmsg sent nothing; the control-data cut delivers a reply
 * without the descriptors that came with it. A receive that fails before
 * its reply has come is left out: the reply would arrive later, and on an
 * unnumbered wire format that is the late reply the channel cannot tell
 * from an answer (service/channel.h).
 *
 * What the operations absorb, and so must answer as if nothing failed:
 *   - EINTR of every call, and EAGAIN of sendmsg: the call is made again;
 *   - any failure of poll, a lasting one too: the wait is taken up again;
 *   - a bind of a client socket, or a connect of the probe of a left-over
 *     socket file, failing once: the name counts as taken and the next id
 *     is tried (running out of descriptors fails them all); the storage
 *     helper's socket has its one id, and fails;
 *   - in a placement that creates a space, the mntbndnet_uid request not
 *     sent or its reply lost: neither changes what follows;
 *   - in a multi-record init command, a lost acknowledgement: the exchange
 *     goes on;
 *   - in a placement, a space-flags file that cannot be read: the app goes
 *     to the default space, as for any failure to read the flags;
 *   - in a pid-namespace placement, the space's mount entry that it opens
 *     for the children to come: a child's mount join opens it itself.
 * A teardown goes on past every failed exchange: it answers true, and the
 * failure is told by its line.
 *
 * The program prints one summary line per scenario and, at its end,
 * "fault sweep: N cases passed, N failed" for the stage script.
 */
#include "fault_layer.h"
#include "sweep_tally.h"

#include "placement_fixture.h"

#include "common/deadline.h"
#include "common/process_identity.h"
#include "namespaces/namespace_tables.h"
#include "namespaces/pid_table.h"
#include "placement/namespace_join.h"
#include "service/channel.h"

#include "init_service_support.h"
#include "space_services.h"

#include <libnamespaces.h>
#include <settings.h>
#include <zv_space_users.h>
#include <zvutil/zvutil.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace svcfault {
namespace {

using ecrtest::FaultCall;
using ecrtest::FiredFault;
using zvtest::appUid;

/* Longer than any legitimate operation: a silent peer costs the reply
 * bound, a lock left held the (shortened) lock-wait bound. */
constexpr int kWatchdogMs = 20000;
constexpr int kLockWaitMs = 5000;
constexpr int kStopChildMs = 5000;
/* Well above a stand-in's answer (milliseconds); the runs under it are
 * judged only once their fault has fired, and every next run has the whole
 * bound. */
constexpr int kShortReplyBoundMs = 500;
/* No operation here makes that many calls of one kind. */
constexpr int kMostCalls = 200;
constexpr int kUser = 10;              /* a space user: its own space */
constexpr int kNsPid = 0;
constexpr int kNsNet = 3;
constexpr const char kSeinfo[] = "default";
constexpr const char kApp[] = "com.example.app";
constexpr int kUnknownCreateCode = -99; /* answered -1, nothing done */
constexpr int kLeftoverReleases = 5;

struct Injection {
    FaultCall call;
    int error;
    const char *suffix = ""; /* only calls whose detail ends in it count */
    bool sticky = false;     /* every later call of the kind fails too */
    /* The run waits out the reply bound at every send: it runs with a
     * short one, so that the sweep stays quick. */
    bool waitsOutTheBound = false;
};

/* Each kind of call with an error it could really give, and the
 * interruptions the library repeats. Running out of descriptors lasts, and
 * so may a peer's absence, its full queue (a send under a shared lock ends
 * within the reply bound), a broken receive or a failing poll. */
const std::vector<Injection> kInjections = {
    {FaultCall::Sendmsg, ECONNREFUSED},
    {FaultCall::Sendmsg, ECONNREFUSED, "", true},
    {FaultCall::Sendmsg, EINTR},
    {FaultCall::Sendmsg, EAGAIN},
    {FaultCall::Sendmsg, EAGAIN, "", true, true},
    {FaultCall::Recvmsg, ENOMEM},
    {FaultCall::Recvmsg, ENOMEM, "", true},
    {FaultCall::Recvmsg, EINTR},
    {FaultCall::Recvmsg, ecrtest::kFaultCutRights, "[fd]"},
    {FaultCall::Poll, ENOMEM},
    {FaultCall::Poll, ENOMEM, "", true},
    {FaultCall::Poll, EINTR},
    {FaultCall::Socket, EMFILE, "", true},
    {FaultCall::Bind, EADDRINUSE},
    {FaultCall::Bind, EADDRINUSE, "", true},
    {FaultCall::Connect, EACCES},
    {FaultCall::Mmap, ENOMEM},
    {FaultCall::Open, EMFILE},
    {FaultCall::Open, EINTR},
    {FaultCall::Openat, EMFILE},
    {FaultCall::Openat, EINTR},
};

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* Absorbed by every operation (see the top of the file). */
bool absorbedEverywhere(const Injection &injection, const FiredFault &fault)
{
    if (fault.call == FaultCall::Poll)
        return true;
    if (injection.sticky)
        return false;
    if (fault.error == EINTR)
        return true;
    switch (fault.call) {
    case FaultCall::Sendmsg:
        return fault.error == EAGAIN;
    case FaultCall::Connect:
    case FaultCall::Bind:
        /* The storage helper's socket has one name only. */
        return !contains(fault.detail, "nsSvcEcryptfs");
    case FaultCall::Recvmsg:
        return fault.error == ecrtest::kFaultCutRights && !endsWith(fault.detail, "[fd]");
    default:
        return false;
    }
}

/* A pid-namespace placement opens the space's mount entry too, for the
 * children to come; when that fails, a child's mount join opens it itself. */
bool mountEntryForTheChildren(const FiredFault &fault)
{
    return contains(fault.detail, "/ns/mnt");
}

/* A failure value and the lines it may come with: a warning or error of
 * the tag whose text holds one of the fragments. */
struct Failure {
    int result;
    const char *tag;
    std::vector<std::string> lines;
};

bool logged(const Failure &failure)
{
    for (const zvtest::LogLine &line : zvtest::readLog()) {
        if (line.tag != failure.tag || (line.priority != 'E' && line.priority != 'W'))
            continue;
        for (const std::string &fragment : failure.lines)
            if (contains(line.text, fragment))
                return true;
    }
    return false;
}

struct Scenario {
    const char *name;
    /* Before each run, without a fault: the state the operation starts from. */
    std::function<void()> prepare;
    std::function<int()> operation;
    int success;
    std::vector<Failure> failures;
    /* Faults this operation absorbs beyond the common ones. */
    std::function<bool(const Injection &, const FiredFault &)> absorbs;
    /* What is wrong after a run with this result, or "". */
    std::function<std::string(int)> check;
    /* After each case, the next run included: what a test may put right
     * that the library is not asked to (a peer's state). */
    std::function<void()> reset = nullptr;
    /* Its sends are made outside the shared locks, so they wait for a full
     * queue as long as it takes: a queue that stays full is not tried. */
    bool sendsWaitAsLongAsItTakes = false;
};

/* ---- worker threads ---- */

/* A thread that runs one job at a time and, after each, goes back to its
 * own pid namespace (a placement joins a space's, which would keep it from
 * starting threads). */
struct Worker {
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> job;
    bool busy = false;
    bool quit = false;
    /* Opened here, before any count: the creator's is the worker's too. */
    int ownPidNs = open("/proc/thread-self/ns/pid", O_RDONLY | O_CLOEXEC);
    std::thread thread;

    Worker()
    {
        thread = std::thread([this] { serve(); });
    }
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            quit = true;
        }
        changed.notify_all();
        thread.join();
        if (ownPidNs >= 0)
            close(ownPidNs);
    }
    void serve()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return quit || busy; });
            if (quit)
                break;
            hold.unlock();
            job();
            if (ownPidNs >= 0)
                setns(ownPidNs, CLONE_NEWPID);
            hold.lock();
            busy = false;
            changed.notify_all();
        }
    }
    /* false when the job did not end within timeoutMs. */
    bool run(std::function<void()> work, int timeoutMs)
    {
        std::unique_lock<std::mutex> hold(lock);
        job = std::move(work);
        busy = true;
        changed.notify_all();
        return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !busy; });
    }
};

/* This process's children (the stand-in services it started). */
std::vector<pid_t> ownChildren()
{
    std::vector<pid_t> children;
    DIR *tasks = opendir("/proc/self/task");
    while (tasks != nullptr) {
        struct dirent *task = readdir(tasks);
        if (task == nullptr)
            break;
        if (task->d_name[0] == '.')
            continue;
        std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
        pid_t child;
        while (list >> child)
            if (child > 1)
                children.push_back(child);
    }
    if (tasks != nullptr)
        closedir(tasks);
    return children;
}

/* The services end their spaces on SIGTERM; one that does not end in time
 * is killed by waitChild. */
void stopOwnChildren()
{
    std::vector<pid_t> children = ownChildren();
    for (pid_t child : children)
        kill(child, SIGTERM);
    for (pid_t child : children)
        zvtest::waitChild(child, kStopChildMs);
}

/* A hang leaves a worker stuck for good: the program ends here, counted,
 * and takes its services with it. */
void runOrStop(Worker &worker, const std::function<void()> &work, const std::string &what)
{
    if (worker.run(work, kWatchdogMs))
        return;
    ecrtest::disarmFault();
    stopOwnChildren();
    printf("HUNG for %d ms: %s\n", kWatchdogMs, what.c_str());
    ecrtest::printSweepTotals(1);
    _exit(1);
}

/* ---- what the library keeps, and what is left ---- */

bool isOpen(int fd)
{
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

/* Descriptors open beyond those the library holds by design. */
int unaccountedDescriptors()
{
    std::set<int> kept;
    for (int fd : {namespaceServiceFd, namespaceCreateServiceFd, namespaceSvcFd, namespaceDataFd,
                   pidTableFd})
        if (isOpen(fd))
            kept.insert(fd);
    for (int key = 0; key < ZV_NS_CACHE_KEYS; ++key) {
        if (pidNsPids[key] != 0 && isOpen(pidNsFds[key]))
            kept.insert(pidNsFds[key]);
        if (mntNsPids[key] != 0 && isOpen(mntNsFds[key]))
            kept.insert(mntNsFds[key]);
    }
    return zvtest::countOpenFds() - static_cast<int>(kept.size());
}

/* Shared mappings beyond the library's two regions. */
int unaccountedSharedMappings()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        if (permissions.size() < 4 || permissions[3] != 's')
            continue;
        unsigned long start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
        if (start == reinterpret_cast<unsigned long>(namespaceData) ||
            start == reinterpret_cast<unsigned long>(pidTable))
            continue;
        ++count;
    }
    return count;
}

struct Snapshot {
    int descriptors;
    int mappings;
};

Snapshot snapshot()
{
    return {unaccountedDescriptors(), unaccountedSharedMappings()};
}

/* What the open descriptors name, for the report of a leak. */
std::string openDescriptors()
{
    std::string names;
    for (int fd = 0; fd < 1024; ++fd)
        if (isOpen(fd))
            names += " " + std::to_string(fd) + "=" + ecrtest::descriptorPath(fd);
    return names;
}

std::string leftBehind(const Snapshot &before)
{
    Snapshot after = snapshot();
    if (after.descriptors != before.descriptors)
        return std::to_string(after.descriptors - before.descriptors) +
               " descriptors left; open:" + openDescriptors();
    if (after.mappings != before.mappings)
        return std::to_string(after.mappings - before.mappings) + " shared mappings left";
    return "";
}

/* Whether another thread can take the lock at once (and leaves it). */
bool freeFor(pthread_mutex_t *mutex)
{
    int rc = pthread_mutex_trylock(mutex);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(mutex);
        rc = 0;
    }
    if (rc == 0)
        pthread_mutex_unlock(mutex);
    return rc == 0;
}

/* Checked from the other worker: a recursive socket lock left held by the
 * operation's thread would let that thread in again. */
std::string locksHeld(Worker &other)
{
    std::string held;
    runOrStop(other, [&held] {
        NamespaceData *data = namespaceData;
        if (data != nullptr && namespaceDataIsReady(data)) {
            NamespaceDataTail *tail = namespaceDataTail(data);
            if (__atomic_load_n(&tail->tableLockHolder, __ATOMIC_ACQUIRE) != 0 ||
                !freeFor(namespaceTableMutex(data)))
                held += " tableMutex";
            if (__atomic_load_n(&tail->initSvcMsgLockHolder, __ATOMIC_ACQUIRE) != 0 ||
                !freeFor(namespaceInitSvcMsgMutex(data)))
                held += " initSvcMsgMutex";
        }
        const std::pair<const char *, ZvClientSocket *> sockets[] = {
            {"namespace-service socket", &namespaceServiceSocket},
            {"create-service socket", &createServiceSocket},
            {"storage helper socket", &storageHelperSocket},
        };
        for (const auto &socket : sockets)
            if (!freeFor(&socket.second->lock))
                held += std::string(" the ") + socket.first + " lock";
    }, "the lock check");
    return held.empty() ? "" : "held afterwards:" + held;
}

/* ---- the sweep ---- */

std::string describe(const Injection &injection, int n, const FiredFault &fault)
{
    return std::string(ecrtest::faultCallName(injection.call)) + " #" + std::to_string(n) +
           (injection.sticky ? " on " : " ") + ecrtest::faultErrorName(injection.error) + " (" +
           fault.detail + ")";
}

std::string judge(const Scenario &scenario, int rc, bool absorbed)
{
    if (absorbed)
        return rc == scenario.success ? "" : "absorbed fault gave " + std::to_string(rc);
    bool documented = false;
    for (const Failure &failure : scenario.failures) {
        if (failure.result != rc)
            continue;
        documented = true;
        if (logged(failure))
            return "";
    }
    if (documented)
        return "no line for " + std::to_string(rc);
    if (rc == scenario.success)
        return "a failed call was reported as success";
    return "unexpected result " + std::to_string(rc);
}

/* ZV_SWEEP_VERBOSE=1: one line per case. */
bool verbose()
{
    static const bool on = getenv("ZV_SWEEP_VERBOSE") != nullptr;
    return on;
}

void sweep(const Scenario &scenario)
{
    Worker faulty;
    Worker other;
    ecrtest::SweepTally tally;
    for (const Injection &injection : kInjections) {
        if (injection.waitsOutTheBound && scenario.sendsWaitAsLongAsItTakes)
            continue;
        for (int n = 1;; ++n) {
            if (n > kMostCalls) {
                ADD_FAILURE() << scenario.name << ": more than " << kMostCalls << " calls of "
                              << ecrtest::faultCallName(injection.call);
                break;
            }
            std::string what = std::string(scenario.name) + ", " +
                               ecrtest::faultCallName(injection.call) + " #" + std::to_string(n) +
                               (injection.sticky ? " on " : " ") +
                               ecrtest::faultErrorName(injection.error);
            scenario.prepare();
            Snapshot before = snapshot();
            zvtest::clearLog();
            int rc = 0;
            if (injection.waitsOutTheBound)
                zvReplyBoundMs = kShortReplyBoundMs;
            ecrtest::armFault(injection.call, n, injection.error, injection.suffix, injection.sticky);
            runOrStop(faulty, [&] { rc = scenario.operation(); }, what);
            FiredFault fault = ecrtest::firedFault();
            ecrtest::disarmFault();
            zvReplyBoundMs = ZV_REPLY_BOUND_MS;
            if (!fault.fired) {
                /* Fewer calls than n: a run without a fault. */
                EXPECT_TRUE(rc == scenario.success || injection.waitsOutTheBound)
                    << scenario.name << ": run without a fault ("
                    << ecrtest::faultCallName(injection.call) << ") gave " << rc;
                break;
            }
            bool absorbed = absorbedEverywhere(injection, fault) || (scenario.absorbs && scenario.absorbs(injection, fault));
            std::string wrong = judge(scenario, rc, absorbed);
            if (wrong.empty())
                wrong = leftBehind(before);
            if (wrong.empty())
                wrong = locksHeld(other);
            if (wrong.empty() && scenario.check)
                wrong = scenario.check(rc);
            /* Also after a wrong case: it puts the state right for the next. */
            scenario.prepare();
            int next = 0;
            runOrStop(other, [&] { next = scenario.operation(); }, what + ", the next run");
            if (wrong.empty() && next != scenario.success)
                wrong = "the next run without a fault gave " + std::to_string(next);
            if (scenario.reset)
                scenario.reset();
            if (verbose())
                printf("  %s -> %d%s%s\n", describe(injection, n, fault).c_str(), rc,
                       absorbed ? " (absorbed)" : "", wrong.empty() ? "" : " WRONG");
            if (verbose() && strcmp(getenv("ZV_SWEEP_VERBOSE"), "log") == 0)
                for (const zvtest::LogLine &line : zvtest::readLog())
                    if (line.priority == 'E' || line.priority == 'W')
                        printf("      %c %s %s\n", line.priority, line.tag.c_str(), line.text.c_str());
            ecrtest::countSweepCase(tally, injection.call, absorbed, !wrong.empty());
            if (!wrong.empty())
                ADD_FAILURE() << scenario.name << ", " << describe(injection, n, fault) << ": " << wrong;
        }
    }
    ecrtest::printSweepTally(scenario.name, tally);
    EXPECT_GT(tally.cases, 0);
}

/* ---- the per-process state a fresh process has ---- */

/* No region, no client sockets (their files stay, as a process that ended
 * leaves them). */
void forgetRegion()
{
    zvtest::resetLibraryState();
}

const char *const kNs = zvtest::kNsTag;
const std::vector<std::string> kExchangeLines = {"Error sending namespace service request",
                                                 "Error receiving namespaceService message"};
const std::vector<std::string> kRegionLines = {"Error accessing namespace service.",
                                               "Error mapping namespace shared memory"};

std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string> &more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

class ServiceFaultTest : public zvtest::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        /* A lock left held shows at once in its holder word; the next run
         * would otherwise wait the whole bound behind it. */
        zvLockWaitBoundMs = kLockWaitMs;
        /* Computed once per process: before the count, like the sockets the
         * first operation of a process opens. */
        processLockIdentity();
    }
    void TearDown() override
    {
        zvLockWaitBoundMs = ZV_LOCK_WAIT_BOUND_MS;
        LibraryTest::TearDown();
    }
};

TEST_F(ServiceFaultTest, ObtainingTheRegion)
{
    startService();
    ASSERT_TRUE(prepareNamespaceData());
    sweep({"obtaining the region", forgetRegion, [] { return prepareNamespaceData() ? 1 : 0; }, 1,
           {{0, kNs, plus(kExchangeLines, kRegionLines)}},
           nullptr, nullptr, nullptr, true});
}

TEST_F(ServiceFaultTest, PidLookupThatMissesTheTable)
{
    constexpr int kAnswer = 4321;
    startService({"--reply", "-4=" + std::to_string(kAnswer)});
    ASSERT_TRUE(prepareNamespaceData());
    sweep({"pid lookup with a miss",
           [] {
               forgetRegion();
               zvtest::resetPlacementState();
           },
           [] { return get_ns_pid(kUser, 7, 424242); }, kAnswer,
           {{0, kNs, plus(kExchangeLines, {"Error accessing namespace service.",
                                           "Error mapping pid table shared memory"})}},
           nullptr, nullptr, nullptr, true});
}

/* As a child of a process that holds them finds the client sockets: its
 * parent's, to be replaced before its first exchange. */
void inheritSockets()
{
    for (ZvClientSocket *socket : {&namespaceServiceSocket, &createServiceSocket}) {
        lockClientSocket(socket);
        if (*socket->fd != -1)
            socket->owner = getppid();
        unlockClientSocket(socket);
    }
}

TEST_F(ServiceFaultTest, PidLookupInAChildOfAProcessThatHoldsTheSockets)
{
    constexpr int kAnswer = 4321;
    startService({"--reply", "-4=" + std::to_string(kAnswer)});
    ASSERT_TRUE(prepareNamespaceData());
    sweep({"pid lookup with inherited sockets",
           [] {
               zvtest::resetPlacementState();
               inheritSockets();
           },
           [] { return get_ns_pid(kUser, 7, 424242); }, kAnswer,
           {{0, kNs, plus(kExchangeLines, {"Error accessing namespace service.",
                                           "Error mapping pid table shared memory"})}},
           nullptr, nullptr, nullptr, true});
}

/* The three services, a space user, the region with network namespaces on. */
class SpaceFaultTest : public ServiceFaultTest {
protected:
    void SetUp() override
    {
        ServiceFaultTest::SetUp();
        services = zvtest::startSpaceServices();
        ASSERT_GT(services.createService, 0);
        ASSERT_TRUE(zv_mark_space_user(kUser));
        ASSERT_TRUE(prepareNamespaceData());
        namespaceData->netNamespacesDisabled = 0;
    }
    void TearDown() override
    {
        zvtest::stopSpaceServices(services);
        ServiceFaultTest::TearDown();
    }
    /* The region too, when a fault left the process without it. */
    static bool hasSpace()
    {
        if (!prepareNamespaceData())
            ADD_FAILURE() << "no region";
        return getNamespaceTable(namespaceData, kUser) != nullptr;
    }
    /* Once the create service answers, it has finished every request before. */
    static void waitForCreateService()
    {
        zvtest::createServiceRequest(kUnknownCreateCode, kUser);
    }
    static void noSpace()
    {
        waitForCreateService();
        if (hasSpace())
            free_namespace(kUser);
        releaseLeftovers();
    }
    /* Spaces whose release never reached the create service (their init
     * service would keep the new space's from starting). */
    static void releaseLeftovers()
    {
        for (int i = 0; i < kLeftoverReleases; ++i)
            if (zvtest::createServiceRequest(ZV_REQ_FREE_NAMESPACE, kUser) != 0)
                break;
    }
    static void aSpace()
    {
        waitForCreateService();
        if (hasSpace())
            return;
        releaseLeftovers();
        if (!set_namespace(appUid(kUser), kNsNet, kSeinfo, kApp))
            ADD_FAILURE() << "the space could not be made";
    }
    static int placeIntoPidNamespace()
    {
        return set_namespace(appUid(kUser), kNsPid, kSeinfo, kApp) ? 1 : 0;
    }
    zvtest::SpaceServices services;
};

const std::vector<std::string> kJoinLines = {"Can not open pid namespace file",
                                             "Can not join pid namespace"};

TEST_F(SpaceFaultTest, PlacementThatCreatesTheSpace)
{
    sweep({"placement creating a space", noSpace, placeIntoPidNamespace, 1,
           {{0, kNs, plus(kJoinLines, {"Error creating namespace - "})}},
           [](const Injection &injection, const FiredFault &fault) {
               /* mntbndnet_uid: neither its send nor its reply counts. */
               return (!injection.sticky && contains(fault.detail, "zvService code=-6")) ||
                      mountEntryForTheChildren(fault);
           },
           [](int) -> std::string {
               /* A space that failed to be made is torn down (one that was
                * made and could not be joined stays). */
               waitForCreateService();
               return zvtest::countLogContaining("Error creating namespace - ") > 0 && hasSpace()
                          ? "the failed creation left the space's slot"
                          : "";
           }});
}

TEST_F(SpaceFaultTest, PlacementIntoAnExistingSpace)
{
    sweep({"placement into an existing space",
           [] {
               aSpace();
               /* Opened again, as by a process that never joined it. */
               dropCachedNamespaceFds(kUser);
           },
           placeIntoPidNamespace, 1, {{0, kNs, kJoinLines}},
           [](const Injection &, const FiredFault &fault) { return mountEntryForTheChildren(fault); },
           nullptr});
    /* The whole road of a new app process: sockets, region, lookup, join. */
    sweep({"placement into an existing space from a fresh process",
           [] {
               aSpace();
               forgetRegion();
               dropCachedNamespaceFds(kUser);
           },
           placeIntoPidNamespace, 1,
           {{0, kNs, plus(plus(kJoinLines, kExchangeLines), kRegionLines)}},
           [](const Injection &, const FiredFault &fault) {
               /* A user's flags that cannot be read make it no space user:
                * the app goes to the default space, which the create
                * service makes, as for any failure of get_space_flags. */
               return contains(fault.detail, "/data/system/users/") ||
                      mountEntryForTheChildren(fault);
           },
           nullptr, nullptr, true});
}

TEST_F(SpaceFaultTest, Teardown)
{
    sweep({"teardown", aSpace, [] { return free_namespace(kUser) ? 1 : 0; }, 1,
           {{1, kNs,
             plus(kExchangeLines, {"Cannot kill init pid", "Error sending namespace init service",
                                   "Error sending namespace create service"})},
            {0, kNs, {"Error waiting on namespace table mutex", "Unable to find namespace init pid"}}},
           nullptr,
           [](int) -> std::string { return hasSpace() ? "the space's slot is still there" : ""; }});
}

/* One space (user 0, namespace user number 2) as the create service leaves
 * it: its slot, a stand-in init and the stand-in init service, which keeps
 * a half-finished command until an abort record comes, as a device's
 * does. */
class InitCommandFaultTest : public ServiceFaultTest {
protected:
    static constexpr int kSpaceUser = 2;
    static constexpr int kDnsResult = 7;
    static constexpr int kTunResult = 9;
    void SetUp() override
    {
        ServiceFaultTest::SetUp();
        startService();
        ASSERT_TRUE(prepareNamespaceData());
        initPid = zvtest::startStandInInit();
        ASSERT_GT(initPid, 0);
        ASSERT_NE(nullptr, zvtest::allocateSpace(kSpaceUser, initPid,
                                                 zvtest::initServiceSocket(kSpaceUser)));
        initService = zvtest::startInitService(
            kSpaceUser, initPid,
            {"--hold-partials", "--reply", "-15=" + std::to_string(kDnsResult), "--reply",
             "-9=" + std::to_string(kTunResult)});
        ASSERT_GT(initService.pid, 0);
    }
    void TearDown() override
    {
        zvtest::stopService(initService);
        zvtest::reapStandInInit(initPid);
        ServiceFaultTest::TearDown();
    }
    /* The abort record from a socket of the test's: whatever command the
     * library left half-finished is dropped. */
    static void abortHeldCommand()
    {
        InitCmd abort{};
        abort.code = ZV_CMD_ABORT;
        abort.part = 1;
        xorMsg(reinterpret_cast<char *>(&abort), sizeof(abort), ZV_INIT_SERVICE_KEY,
               ZV_SCRAMBLE_KEY_LENGTH);
        int fd = zvtest::rawClient();
        if (fd < 0 || !zvtest::rawSend(fd, zvtest::initServiceSocket(kSpaceUser), &abort,
                                       sizeof(abort), false))
            ADD_FAILURE() << "the abort record could not be sent";
        if (fd >= 0)
            close(fd);
    }
    zvtest::ServiceProcess initService;
    pid_t initPid = -1;
};

const std::vector<std::string> kInitLines = {"Error sending namespace init service request",
                                             "Error receiving namespaceService message"};

TEST_F(InitCommandFaultTest, MultiRecordCommand)
{
    sweep({"tunSetDnsServers", [] {},
           [] { return tunSetDnsServers(0, "tun0", "8.8.8.8 8.8.4.4", "example.com"); },
           kDnsResult, {{-1, kNs, kInitLines}},
           [](const Injection &injection, const FiredFault &fault) {
               /* Each record's acknowledgement is the first reply to it; the
                * command's result is the second to its last record. */
               return !injection.sticky && fault.call == FaultCall::Recvmsg &&
                      contains(fault.detail, " reply #1");
           },
           nullptr, abortHeldCommand});
}

TEST_F(InitCommandFaultTest, SingleRecordCommand)
{
    sweep({"tunCreate", [] {}, [] { return tunCreate(0, 1400); }, kTunResult,
           {{-1, kNs, kInitLines}}, nullptr, nullptr, nullptr, true});
}

TEST_F(ServiceFaultTest, SubnetCheckWithACollision)
{
    constexpr int kAnswer = 3;
    constexpr uint32_t kTenNet = 10;
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
    std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    ASSERT_EQ(0, zvtest::runProgram({ip, "link", "add", "zvten", "type", "bridge"}));
    ASSERT_EQ(0, zvtest::runProgram({ip, "addr", "add", "10.20.0.5/24", "dev", "zvten"}));
    startService({"--reply", "-22=" + std::to_string(kAnswer)});
    ASSERT_TRUE(prepareNamespaceData());
    sweep({"checkSubnet with a collision", [] { namespaceData->vethNet0 = kTenNet; },
           [] { return checkSubnet("zvten"); }, kAnswer,
           {{-1, kNs, kExchangeLines}, {0, kNs, {"Error reading the IPv4 address of interface"}}},
           nullptr, nullptr, nullptr, true});
}

TEST_F(ServiceFaultTest, StorageHelperRequest)
{
    startService();
    zvtest::setProperty("sys.sdcard.path", "/data/card");
    zvtest::setProperty("ro.serialno", "ZV0SERIAL42");
    sweep({"storage helper request", forgetRegion,
           [] { return ecryptfsUnmountRemovable(kUser); }, 0,
           {{-1, "eCryptfsRemovable",
             {"init_zv_service failed", "Failed to execute unmount", "Execution of unmount"}}},
           nullptr, nullptr, nullptr, true});
}

} // namespace
} // namespace svcfault
