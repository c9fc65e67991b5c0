/*
 * Many processes placing themselves at once into all 20 spaces while some
 * spaces are torn down and recreated: no deadlock (every child ends within
 * a bounded wait), every successful placement lands in the namespace of an
 * init of its own space, the cached descriptors stay bounded, and the table
 * is consistent afterwards.
 *
 * The repeated load's size comes from the environment, so that the load
 * stage (scripts/stages/load.sh) runs it at full size:
 *   ZV_LOAD_PROCESSES   placing processes (default 16)
 *   ZV_LOAD_PLACEMENTS  placements per process (default 40)
 *   ZV_LOAD_WAIT_S      the watchdog over the whole load (default 60 s)
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libnamespaces.h>
#include <zv_space_users.h>

#include "spaces_fixture.h"

namespace zvtest {
namespace {

constexpr int kTeardownRounds = 3;
constexpr int kTornDownSpaces = 4;
constexpr int kLoadWaitMs = 90000;

/* A joined namespace and where to find it: the joining process's entry
 * against the space init's. A pid join moves the process's later children,
 * so its own entry is pid_for_children. */
struct JoinKind {
    int nsType;
    const char *joined;
    const char *ofInit;
};
constexpr JoinKind kMountJoin = {kMntNs, "mnt", "mnt"};
constexpr JoinKind kPidJoin = {kPidNs, "pid_for_children", "pid"};

/* Under ThreadSanitizer every process carries the runtime's own thread, and
 * the kernel refuses a mount namespace to a multi-threaded process: there
 * the load joins pid namespaces only. */
#if defined(__SANITIZE_THREAD__)
#define ZV_MOUNT_JOINS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_MOUNT_JOINS 0
#endif
#endif
#ifndef ZV_MOUNT_JOINS
#define ZV_MOUNT_JOINS 1
#endif
#if ZV_MOUNT_JOINS
constexpr JoinKind kJoinKinds[] = {kMountJoin, kPidJoin};
#else
constexpr JoinKind kJoinKinds[] = {kPidJoin};
#endif
constexpr int kKinds = sizeof(kJoinKinds) / sizeof(kJoinKinds[0]);

/* A churner tears its spaces down once per this many placements of all
 * placers: churn throughout the load, with placements between the rounds
 * (a churner looping freely would hold tableMutex nearly all the time).
 * The placers wait when they are two rounds ahead of the slowest churner,
 * so that on few cores too the churn goes on to the end. */
constexpr long kPlacementsPerChurnRound = 250;
constexpr long kRoundsAhead = 2;
constexpr useconds_t kChurnPollUs = 1000;
constexpr useconds_t kWaitPollUs = 5000;

/* A size from the environment (a positive number), or the fallback. */
int envNumber(const char *name, int fallback)
{
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    return *end == '\0' && value > 0 && value < 1000000 ? static_cast<int>(value) : fallback;
}

/* Processes placing themselves into each space at once. */
int processesPerSpace()
{
    return envNumber("ZV_LOAD_PER_SPACE", 8);
}

enum LoadResult {
    kPlaced = 0,
    kTornDown = 1, /* the placement lost its space to a teardown: allowed */
    kWrongSpace = 20,
    kInHostNamespace,
    kStableSpaceNotPlaced,
    kTeardownFailed,
    kTableInconsistent,
    kTooManyDescriptors,
    kNoRegion,
};

void waitForStart(int gate)
{
    char byte;
    ssize_t ignored = read(gate, &byte, 1); /* returns at EOF: all start at once */
    (void)ignored;
}

int placeUnderLoad(int gate, int userId, bool stable, unsigned long hostNs)
{
    /* After a mount join the space's own /proc hides the host's pids. */
    int hostProc = openHostProc();
    if (hostProc < 0)
        return kWrongSpace;
    const JoinKind &kind = kJoinKinds[0];
    waitForStart(gate);
    int result = kPlaced;
    if (!set_namespace(appUid(userId), kind.nsType, kSeinfo, kAppName)) {
        result = stable ? kStableSpaceNotPlaced : kTornDown;
    } else {
        unsigned long joined = nsInodeIn(hostProc, 0, kind.joined);
        int initPid = stable ? slotInitPid(spaceNumber(userId)) : 0;
        if (joined == hostNs)
            result = kInHostNamespace;
        else if (stable && (initPid <= 0 || nsInodeIn(hostProc, initPid, kind.ofInit) != joined))
            result = kWrongSpace;
    }
    close(hostProc);
    return result;
}

/* Each round frees the space and places a child of this process into it
 * anew (the last placement leaves the space in place for the table check).
 * Each placement gets a child of its own, as each app does: a process in a
 * space's mount namespace sees that space's /proc, where the init of the
 * next space does not resolve. */
int tearDownUnderLoad(int gate, int userId)
{
    waitForStart(gate);
    for (int round = 0; round < kTeardownRounds; ++round) {
        /* false is allowed when the space did not exist yet. */
        free_namespace(userId);
        int placed = runChild([&] {
            return set_namespace(appUid(userId), kJoinKinds[0].nsType, kSeinfo, kAppName)
                       ? kPlaced
                       : kTeardownFailed;
        });
        if (placed != kPlaced)
            return kTeardownFailed;
    }
    return kPlaced;
}

/* Every allocated slot belongs to one of the users, once, and names a live
 * space init; with everyUser, each user has its slot. */
int checkTable(const std::vector<int> &users, bool everyUser = false)
{
    NamespaceData *data = getNamespaceData("checkTable", __LINE__);
    if (data == nullptr)
        return kTableInconsistent;
    for (int userId : users) {
        int slots = slotCount(spaceNumber(userId));
        if (slots > 1 || (everyUser && slots != 1))
            return kTableInconsistent;
    }
    for (const NamespaceTable &slot : data->tables) {
        if (slot.inUse == 0)
            continue;
        bool known = false;
        for (int userId : users)
            known = known || slot.user == spaceNumber(userId);
        if (!known || !isSpaceInit(slot.initPid))
            return kTableInconsistent;
    }
    return kPlaced;
}

TEST_F(SpacesTest, ConcurrentPlacementsIntoAllSpacesWithTeardownsEndConsistently)
{
    std::vector<int> users = zv_space_users_for_every_slot();
    for (int userId : users)
        markSpaceUser(userId);
    unsigned long hostNs = nsInode(0, kJoinKinds[0].joined);
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);

    std::vector<pid_t> placers;
    std::vector<pid_t> tearers;
    for (size_t i = 0; i < users.size(); ++i) {
        bool stable = i >= static_cast<size_t>(kTornDownSpaces);
        for (int p = 0; p < processesPerSpace(); ++p)
            placers.push_back(startChild([&] {
                close(gate[1]);
                return placeUnderLoad(gate[0], users[i], stable, hostNs);
            }));
        if (!stable)
            tearers.push_back(startChild([&] {
                close(gate[1]);
                return tearDownUnderLoad(gate[0], users[i]);
            }));
    }
    close(gate[0]);
    close(gate[1]);

    int placed = 0;
    for (pid_t pid : placers) {
        int status = waitChild(pid, kLoadWaitMs);
        EXPECT_TRUE(status == kPlaced || status == kTornDown) << "status " << status;
        placed += status == kPlaced;
    }
    for (pid_t pid : tearers)
        EXPECT_EQ(waitChild(pid, kLoadWaitMs), kPlaced);
    EXPECT_GE(placed, (static_cast<int>(users.size()) - kTornDownSpaces) * processesPerSpace());
    EXPECT_EQ(runChild([&] { return checkTable(users); }), kPlaced);
    /* Each space was created at least once; a torn-down one again after
     * each of its later rounds (the first may find nothing to free). */
    int creations = 0;
    for (int code : recordedCodes(services_))
        creations += code == ZV_REQ_CREATE_NAMESPACE;
    EXPECT_GE(creations,
              static_cast<int>(users.size()) + kTornDownSpaces * (kTeardownRounds - 1));
}

/* ---- the repeated load with churn ---- */

constexpr int kChurners = 2;
constexpr int kChurnedSpaces = 4; /* the first users' spaces, shared out among the churners */
constexpr int kMaxInitsPerSpace = 4096;
/* Not a join: set_namespace finds or creates the space and reports success
 * without moving the caller (the churners stay where they are). */
constexpr int kNetNs = 3;
/* Descriptors the library may keep besides its cache: the region and the
 * client sockets, with room for more of them. */
constexpr int kLibraryDescriptors = 8;
constexpr int kDescriptorScanLimit = 4096;
constexpr int kLossRecordLength = 160;

/* What every process of the load shares, in one anonymous shared mapping.
 * A churned space's epoch is odd from just before its teardown until its
 * churner has found or made its next init and recorded that init's
 * namespaces: a placement that saw one even epoch throughout had the same
 * init in front of it from start to end. */
struct SpaceHistory {
    std::atomic<unsigned> epoch;
    std::atomic<int> inits; /* recorded below */
    unsigned long inodes[kMaxInitsPerSpace][kKinds];
};

struct LoadBoard {
    std::atomic<bool> stop;         /* set when every placer has ended */
    std::atomic<long> placements;   /* made so far, by all placers */
    std::atomic<long> churnRounds[kChurners]; /* done by each churner */
    std::atomic<bool> churnerEnded; /* a churner returned: nobody waits for churn */
    std::atomic<long> exactChecks;  /* placements matched against the current init */
    std::atomic<long> churnChecks;  /* matched against a recorded init of a churned space */
    std::atomic<long> lostToChurn;  /* refused while their churned space went */
    std::atomic<long> teardowns;
    std::atomic<int> mostDescriptors;
    std::atomic<int> descriptorCap;
    std::atomic<bool> failed;       /* the first failure, described below */
    char failure[kLossRecordLength];
    SpaceHistory spaces[ZV_NAMESPACE_TABLES];
};

struct LoadPlan {
    std::vector<int> users; /* users[i] owns spaces[i] of the board */
    int processes;
    int placements;
    unsigned long hostNs[kKinds];
};

bool isChurned(size_t space)
{
    return space < static_cast<size_t>(kChurnedSpaces);
}

void noteFailure(LoadBoard *board, const char *format, ...) __attribute__((format(printf, 2, 3)));
void noteFailure(LoadBoard *board, const char *format, ...)
{
    if (board->failed.exchange(true))
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(board->failure, sizeof(board->failure), format, args);
    va_end(args);
}

/* Descriptors open in this process, counted without /proc. */
int openDescriptors()
{
    int count = 0;
    for (int fd = 0; fd < kDescriptorScanLimit; ++fd)
        count += fcntl(fd, F_GETFD) != -1;
    return count;
}

/* Records the namespaces of the space's current init; false when it has
 * none or its entries are gone. */
bool recordInit(LoadBoard *board, size_t space, int userId)
{
    SpaceHistory &history = board->spaces[space];
    int index = history.inits.load();
    int initPid = slotInitPid(spaceNumber(userId));
    if (initPid <= 0 || index >= kMaxInitsPerSpace)
        return false;
    for (int k = 0; k < kKinds; ++k) {
        history.inodes[index][k] = nsInode(initPid, kJoinKinds[k].ofInit);
        if (history.inodes[index][k] == 0)
            return false;
    }
    history.inits.store(index + 1);
    return true;
}

bool wasRecorded(const SpaceHistory &history, int kind, unsigned long inode)
{
    int count = history.inits.load();
    for (int i = 0; i < count; ++i)
        if (history.inodes[i][kind] == inode)
            return true;
    return false;
}

/* Creates every space (nsType 3 joins nothing) and records its first init. */
int createAllSpaces(LoadBoard *board, const LoadPlan &plan)
{
    for (size_t s = 0; s < plan.users.size(); ++s) {
        if (!set_namespace(appUid(plan.users[s]), kNetNs, kSeinfo, kAppName) ||
            !recordInit(board, s, plan.users[s]))
            return kStableSpaceNotPlaced;
    }
    return kPlaced;
}

void keepPaceWithChurn(LoadBoard *board)
{
    for (;;) {
        long slowest = board->churnRounds[0].load();
        for (int c = 1; c < kChurners; ++c)
            slowest = std::min(slowest, board->churnRounds[c].load());
        if (board->churnerEnded.load() ||
            board->placements.load() < (slowest + kRoundsAhead) * kPlacementsPerChurnRound)
            return;
        usleep(kChurnPollUs);
    }
}

/* One placement and its check; false on a failure (noted on the board). */
bool placeAndCheck(LoadBoard *board, const LoadPlan &plan, int placer, int round)
{
    size_t space = static_cast<size_t>(placer + round) % plan.users.size();
    int kind = round % kKinds;
    int userId = plan.users[space];
    SpaceHistory &history = board->spaces[space];
    unsigned epochBefore = history.epoch.load();
    bool placed = set_namespace(appUid(userId), kJoinKinds[kind].nsType, kSeinfo, kAppName);
    ++board->placements;
    if (!placed) {
        if (isChurned(space)) {
            ++board->lostToChurn;
            return true;
        }
        noteFailure(board, "placer %d round %d: stable space %d refused the placement", placer,
                    round, spaceNumber(userId));
        return false;
    }
    unsigned long joined = nsInode(0, kJoinKinds[kind].joined);
    if (joined == 0 || joined == plan.hostNs[kind]) {
        noteFailure(board, "placer %d round %d: space %d joined, %s namespace still the host's",
                    placer, round, spaceNumber(userId), kJoinKinds[kind].joined);
        return false;
    }
    int initPid = slotInitPid(spaceNumber(userId));
    unsigned long current = initPid > 0 ? nsInode(initPid, kJoinKinds[kind].ofInit) : 0;
    unsigned epochAfter = history.epoch.load();
    if (joined == current) {
        ++board->exactChecks;
        return true;
    }
    bool churnMeanwhile = epochBefore != epochAfter || (epochBefore & 1u) != 0;
    if (churnMeanwhile && wasRecorded(history, kind, joined)) {
        ++board->churnChecks;
        return true;
    }
    noteFailure(board,
                "placer %d round %d: space %d, %s namespace %lu is not its init's (%d: %lu)%s",
                placer, round, spaceNumber(userId), kJoinKinds[kind].ofInit, joined, initPid,
                current, churnMeanwhile ? " nor a recorded one" : ", with no teardown meanwhile");
    return false;
}

int placeRepeatedly(LoadBoard *board, const LoadPlan &plan, int gate, int placer)
{
    waitForStart(gate);
    int before = openDescriptors();
    /* The cache keeps a pid and a mount descriptor per space (a pid entry
     * opened brings the mount entry with it). */
    int cap = before + static_cast<int>(plan.users.size()) * 2 + kLibraryDescriptors;
    board->descriptorCap.store(cap);
    for (int round = 0; round < plan.placements; ++round) {
        keepPaceWithChurn(board);
        if (!placeAndCheck(board, plan, placer, round))
            return kWrongSpace;
    }
    int after = openDescriptors();
    int seen = board->mostDescriptors.load();
    while (after > seen && !board->mostDescriptors.compare_exchange_weak(seen, after)) {
    }
    if (after > cap) {
        noteFailure(board, "placer %d holds %d descriptors after %d placements (cap %d)", placer,
                    after, plan.placements, cap);
        return kTooManyDescriptors;
    }
    return kPlaced;
}

/* Tears this churner's spaces down and has them made anew, one after the
 * other, every kPlacementsPerChurnRound placements until the placers are
 * done; a space is always recreated before the churner stops, so the table
 * holds every space at the end. */
int churn(LoadBoard *board, const LoadPlan &plan, int gate, int churner)
{
    waitForStart(gate);
    for (long round = 1;; ++round) {
        while (!board->stop.load() && board->placements.load() < round * kPlacementsPerChurnRound)
            usleep(kChurnPollUs);
        if (board->stop.load())
            break;
        for (size_t s = static_cast<size_t>(churner); isChurned(s); s += kChurners) {
            SpaceHistory &history = board->spaces[s];
            if (history.inits.load() >= kMaxInitsPerSpace)
                return kPlaced;
            int userId = plan.users[s];
            ++history.epoch;
            bool freed = free_namespace(userId);
            bool made = set_namespace(appUid(userId), kNetNs, kSeinfo, kAppName);
            if (!made || !recordInit(board, s, userId)) {
                noteFailure(board, "churner %d: space %d not made again (freed %d, placed %d)",
                            churner, spaceNumber(userId), freed, made);
                return kTeardownFailed;
            }
            ++history.epoch;
            board->teardowns += freed;
        }
        ++board->churnRounds[churner];
    }
    return kPlaced;
}

long long monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

/* What a child that outlived the watchdog was doing, before it is killed. */
std::string whereItWaits(pid_t pid)
{
    std::string where;
    for (const char *entry : {"wchan", "syscall"}) {
        std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char text[128] = {};
        ssize_t got = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
        if (fd >= 0)
            close(fd);
        where += std::string(" ") + entry + "=" + (got > 0 ? std::string(text, got) : "?");
    }
    return where;
}

/* Waits for the child until the deadline; its exit status, or -1 when it
 * died of a signal or had to be killed (the reason goes to *why). Without
 * pidfd_open (valgrind has none) it looks every few milliseconds. */
int waitUntil(pid_t pid, long long deadlineMs, std::string *why)
{
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    pid_t reaped = 0;
    if (pidFd >= 0) {
        pollfd watched{pidFd, POLLIN, 0};
        long long left;
        while ((left = deadlineMs - monotonicMs()) > 0 &&
               poll(&watched, 1, static_cast<int>(left)) < 0 && errno == EINTR) {
        }
        close(pidFd);
        reaped = waitpid(pid, &status, WNOHANG);
    } else {
        while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && monotonicMs() < deadlineMs)
            usleep(kWaitPollUs);
    }
    if (reaped == 0) {
        *why = "pid " + std::to_string(pid) + " still running at the watchdog:" + whereItWaits(pid);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (reaped != pid || !WIFEXITED(status)) {
        *why = "pid " + std::to_string(pid) + " ended by a signal";
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(SpacesTest, RepeatedPlacementsWhileSpacesChurnLandInTheirSpacesInitsWithBoundedDescriptors)
{
    /* Each placer hops from space to space, which a space's own /proc
     * would forbid (an app joins one space, once): the spaces keep the
     * sandbox's /proc, where every init stays reachable. */
    restart({}, {}, SpaceProc::Host);
    LoadPlan plan;
    plan.users = zv_space_users_for_every_slot();
    plan.processes = envNumber("ZV_LOAD_PROCESSES", 16);
    plan.placements = envNumber("ZV_LOAD_PLACEMENTS", 40);
    long long deadline = monotonicMs() + envNumber("ZV_LOAD_WAIT_S", 60) * 1000LL;
    ASSERT_LE(plan.users.size(), static_cast<size_t>(ZV_NAMESPACE_TABLES));
    for (int userId : plan.users)
        markSpaceUser(userId);
    for (int k = 0; k < kKinds; ++k)
        plan.hostNs[k] = nsInode(0, kJoinKinds[k].joined);
    void *page = mmap(nullptr, sizeof(LoadBoard), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    LoadBoard *board = new (page) LoadBoard();
    ASSERT_EQ(runChild([&] { return createAllSpaces(board, plan); }), kPlaced)
        << "the spaces could not be created";

    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> placers;
    std::vector<pid_t> churners;
    for (int p = 0; p < plan.processes; ++p)
        placers.push_back(startChild([&] {
            close(gate[1]);
            return placeRepeatedly(board, plan, gate[0], p);
        }));
    for (int c = 0; c < kChurners; ++c)
        churners.push_back(startChild([&] {
            close(gate[1]);
            int result = churn(board, plan, gate[0], c);
            board->churnerEnded.store(true);
            return result;
        }));
    close(gate[0]);
    close(gate[1]);

    std::vector<std::string> hung;
    /* How many of them did not end placed; the hung ones, named, in hung. */
    auto waitAll = [&](const std::vector<pid_t> &pids, const char *who) {
        int failed = 0;
        for (pid_t pid : pids) {
            std::string why;
            int status = waitUntil(pid, deadline, &why);
            failed += status != kPlaced;
            if (!why.empty())
                hung.push_back(std::string(who) + " " + why);
        }
        return failed;
    };
    int failedPlacers = waitAll(placers, "placer");
    board->stop.store(true);
    int failedChurners = waitAll(churners, "churner");
    for (const std::string &line : hung)
        ADD_FAILURE() << line;
    EXPECT_EQ(failedPlacers, 0) << (board->failed.load() ? board->failure : "");
    EXPECT_EQ(failedChurners, 0) << (board->failed.load() ? board->failure : "");
    EXPECT_FALSE(board->failed.load()) << board->failure;
    EXPECT_EQ(runChild([&] { return checkTable(plan.users, true); }), kPlaced);

    long placements = static_cast<long>(plan.processes) * plan.placements;
    long checked = board->exactChecks + board->churnChecks + board->lostToChurn;
    EXPECT_EQ(checked, placements);
    /* The load means nothing without churn during it. */
    EXPECT_GE(board->teardowns.load(), kChurnedSpaces);
    printf("load: %d processes x %d placements over %zu spaces (%d churned by %d processes): "
           "%ld checked against the current init, %ld against a recorded init of their churned "
           "space, %ld refused during a teardown; %ld teardowns; at most %d descriptors in a "
           "placer (cap %d)\n",
           plan.processes, plan.placements, plan.users.size(), kChurnedSpaces, kChurners,
           board->exactChecks.load(), board->churnChecks.load(), board->lostToChurn.load(),
           board->teardowns.load(), board->mostDescriptors.load(), board->descriptorCap.load());
    board->~LoadBoard();
    munmap(page, sizeof(LoadBoard));
}

} // namespace
} // namespace zvtest
