/*
 * Placement rate: processes placing themselves, over and over, into the
 * mount namespaces of 20 existing spaces (round robin), with 1, 8 and 64
 * processes at once, against the floor of the same processes calling a bare
 * setns on descriptors of the same namespaces opened beforehand. Also how
 * long each placement holds tableMutex, seen from outside the library: this
 * program interposes pthread_mutex_lock, pthread_mutex_trylock (with which
 * the library takes it) and pthread_mutex_unlock and times the hold of the
 * one mutex at the region's tableMutex.
 *
 * The same with churn: two more processes tear a space each down and have
 * it made anew, every 50 ms, while the processes place themselves (or, for
 * the floor, call setns) for one second each; beside the rates, the longest
 * single placement (the longest wait of an app start) and the longest
 * single bare setns of the floor.
 *
 * Runs in a private sandbox with the stand-in namespace and create services.
 */
#include <zv_sandbox.h>
#include <zv_service_launcher.h>
#include <zv_space_users.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <libnamespaces.h>

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kPlacementsPerProcess = 200;
constexpr int kAppId = 10050;
constexpr const char kSocket[] = "/dev/socket/zv/zvService";

/* ---- the outside view of tableMutex ---- */

struct HoldCounters {
    unsigned long long holdNs;
    unsigned long long holds;
    unsigned long long maxNs;
};

using MutexCall = int (*)(pthread_mutex_t *);
MutexCall realLock;
MutexCall realTrylock;
MutexCall realUnlock;
pthread_mutex_t *watchedMutex;  /* the region's tableMutex */
HoldCounters *sharedCounters;   /* one page shared with every child */
HoldCounters localCounters;     /* this process's, added at its end */
unsigned long long lockedAt;

unsigned long long nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + now.tv_nsec;
}

__attribute__((constructor)) void resolveMutexCalls()
{
    realLock = reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    realTrylock = reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    realUnlock = reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
}

void publishCounters()
{
    __atomic_add_fetch(&sharedCounters->holdNs, localCounters.holdNs, __ATOMIC_RELAXED);
    __atomic_add_fetch(&sharedCounters->holds, localCounters.holds, __ATOMIC_RELAXED);
    unsigned long long seen = __atomic_load_n(&sharedCounters->maxNs, __ATOMIC_RELAXED);
    while (localCounters.maxNs > seen &&
           !__atomic_compare_exchange_n(&sharedCounters->maxNs, &seen, localCounters.maxNs, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    int result = realLock(mutex);
    if (mutex == watchedMutex && result == 0)
        lockedAt = nowNs();
    return result;
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    int result = realTrylock(mutex);
    if (mutex == watchedMutex && result == 0)
        lockedAt = nowNs();
    return result;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    if (mutex == watchedMutex) {
        unsigned long long held = nowNs() - lockedAt;
        localCounters.holdNs += held;
        localCounters.holds += 1;
        if (held > localCounters.maxNs)
            localCounters.maxNs = held;
    }
    return realUnlock(mutex);
}

namespace {

using Work = bool (*)(int index);

/* Forks count processes that wait at a gate, opens it, and times until the
 * last one has ended; the wall time in seconds, or -1 when one failed. */
double runProcesses(int count, Work work)
{
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return -1;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char byte;
            ssize_t ignored = read(gate[0], &byte, 1);
            (void)ignored;
            bool ok = work(i);
            publishCounters();
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    unsigned long long start = nowNs();
    close(gate[1]);
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             ok;
    }
    double seconds = static_cast<double>(nowNs() - start) / 1e9;
    return ok && !children.empty() ? seconds : -1;
}

std::vector<int> gUsers;
std::vector<int> gSpaceFds; /* the inits' mount namespaces, for the floor */

bool placeRoundRobin(int index)
{
    for (int i = 0; i < kPlacementsPerProcess; ++i) {
        int user = gUsers[(index + i) % gUsers.size()];
        if (!set_namespace(user * 100000 + kAppId, 1, "default", "com.example.app"))
            return false;
    }
    return true;
}

bool setnsRoundRobin(int index)
{
    for (int i = 0; i < kPlacementsPerProcess; ++i) {
        if (setns(gSpaceFds[(index + i) % gSpaceFds.size()], CLONE_NEWNS) != 0)
            return false;
    }
    return true;
}

void BM_PlacementRate(benchmark::State &state)
{
    int processes = static_cast<int>(state.range(0));
    double libraryTime = 0;
    double floorTime = 0;
    *sharedCounters = {};
    for (auto _ : state) {
        double floor = runProcesses(processes, setnsRoundRobin);
        double library = runProcesses(processes, placeRoundRobin);
        if (floor < 0 || library < 0) {
            state.SkipWithError("a placement failed");
            return;
        }
        floorTime += floor;
        libraryTime += library;
        state.SetIterationTime(library);
    }
    double placements =
        static_cast<double>(state.iterations()) * processes * kPlacementsPerProcess;
    state.SetItemsProcessed(static_cast<int64_t>(placements));
    state.counters["placements/s"] = placements / libraryTime;
    state.counters["floor setns/s"] = placements / floorTime;
    state.counters["ratio"] = libraryTime / floorTime;
    double holds = static_cast<double>(sharedCounters->holds);
    state.counters["mutex hold us"] = holds > 0 ? sharedCounters->holdNs / holds / 1000.0 : 0;
    state.counters["mutex hold max us"] = sharedCounters->maxNs / 1000.0;
}
BENCHMARK(BM_PlacementRate)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

/* ---- with churn ---- */

constexpr int kChurners = 2;
/* Between a churner's rounds. Without a pause the two churners take
 * tableMutex back as soon as they release it (the mutex hands no turn to a
 * waiter), and placements wait for tens of seconds. */
constexpr long kChurnPauseNs = 50 * 1000000L;
/* Each process places (or calls setns) for this long, so that the work
 * overlaps many rounds of the churn. */
constexpr unsigned long long kChurnWindowNs = 1000000000ull;

/* Shared with every child: the churners' stop sign and what the placers
 * and churners saw. */
struct ChurnBoard {
    int stop;
    unsigned long long rounds;   /* teardowns followed by a new space */
    unsigned long long calls;    /* placements or setns calls made in the window */
    unsigned long long refused;  /* placements refused while their space went */
    unsigned long long longestNs;
};
ChurnBoard *churnBoard;

void publishWindow(unsigned long long calls, unsigned long long longestNs)
{
    __atomic_add_fetch(&churnBoard->calls, calls, __ATOMIC_RELAXED);
    unsigned long long seen = __atomic_load_n(&churnBoard->longestNs, __ATOMIC_RELAXED);
    while (longestNs > seen &&
           !__atomic_compare_exchange_n(&churnBoard->longestNs, &seen, longestNs, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

/* Placements round robin for the window, each one timed. Those into the
 * churned spaces may be refused while their space is gone; any other
 * refusal fails the row. */
bool placeForTheWindow(int index)
{
    bool ok = true;
    unsigned long long calls = 0;
    unsigned long long longest = 0;
    unsigned long long end = nowNs() + kChurnWindowNs;
    for (unsigned long long now = nowNs(); now < end; ++calls) {
        size_t space = (index + calls) % gUsers.size();
        bool placed = set_namespace(gUsers[space] * 100000 + kAppId, 1, "default",
                                    "com.example.app");
        unsigned long long after = nowNs();
        longest = std::max(longest, after - now);
        now = after;
        if (!placed && space < static_cast<size_t>(kChurners))
            __atomic_add_fetch(&churnBoard->refused, 1, __ATOMIC_RELAXED);
        else if (!placed)
            ok = false;
    }
    publishWindow(calls, longest);
    return ok;
}

bool setnsForTheWindow(int index)
{
    bool ok = true;
    unsigned long long calls = 0;
    unsigned long long longest = 0;
    unsigned long long end = nowNs() + kChurnWindowNs;
    for (unsigned long long now = nowNs(); now < end; ++calls) {
        ok = setns(gSpaceFds[(index + calls) % gSpaceFds.size()], CLONE_NEWNS) == 0 && ok;
        unsigned long long after = nowNs();
        longest = std::max(longest, after - now);
        now = after;
    }
    publishWindow(calls, longest);
    return ok;
}

/* Churner c tears space c down and has it made anew (nsType 3 joins
 * nothing), every kChurnPauseNs, until told to stop; the space exists
 * when it stops. */
bool churnOneSpace(int churner)
{
    int user = gUsers[churner];
    while (__atomic_load_n(&churnBoard->stop, __ATOMIC_ACQUIRE) == 0) {
        free_namespace(user);
        if (!set_namespace(user * 100000 + kAppId, 3, "default", "com.example.app"))
            return false;
        __atomic_add_fetch(&churnBoard->rounds, 1, __ATOMIC_RELAXED);
        timespec pause = {0, kChurnPauseNs};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    return true;
}

struct WindowResult {
    double seconds; /* -1 when a process of either kind failed */
    unsigned long long calls;
    unsigned long long longestNs;
    unsigned long long rounds;
};

/* Runs count processes of work for the window while the churners run. */
WindowResult runWithChurn(int count, Work work)
{
    churnBoard->stop = 0;
    churnBoard->calls = 0;
    churnBoard->longestNs = 0;
    std::vector<pid_t> churners;
    for (int c = 0; c < kChurners; ++c) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(churnOneSpace(c) ? 0 : 1);
        churners.push_back(pid);
    }
    /* The churn is under way before the work starts (a churner that fails
     * at once fails the row below instead). */
    unsigned long long before = __atomic_load_n(&churnBoard->rounds, __ATOMIC_RELAXED);
    unsigned long long giveUpAt = nowNs() + kStartTimeoutMs * 1000000ull;
    while (__atomic_load_n(&churnBoard->rounds, __ATOMIC_RELAXED) < before + kChurners &&
           nowNs() < giveUpAt)
        usleep(1000);
    unsigned long long roundsBefore = __atomic_load_n(&churnBoard->rounds, __ATOMIC_RELAXED);
    WindowResult result{runProcesses(count, work), 0, 0, 0};
    result.rounds = __atomic_load_n(&churnBoard->rounds, __ATOMIC_RELAXED) - roundsBefore;
    __atomic_store_n(&churnBoard->stop, 1, __ATOMIC_RELEASE);
    for (pid_t pid : churners) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            result.seconds = -1;
    }
    result.calls = churnBoard->calls;
    result.longestNs = churnBoard->longestNs;
    return result;
}

void BM_PlacementRateWithChurn(benchmark::State &state)
{
    int processes = static_cast<int>(state.range(0));
    double libraryTime = 0;
    double floorTime = 0;
    double libraryCalls = 0;
    double floorCalls = 0;
    unsigned long long libraryLongest = 0;
    unsigned long long floorLongest = 0;
    unsigned long long rounds = 0;
    *sharedCounters = {};
    *churnBoard = {};
    for (auto _ : state) {
        WindowResult floor = runWithChurn(processes, setnsForTheWindow);
        WindowResult library = runWithChurn(processes, placeForTheWindow);
        if (floor.seconds < 0 || library.seconds < 0) {
            state.SkipWithError("a placement into a space without churn failed");
            return;
        }
        floorTime += floor.seconds;
        floorCalls += floor.calls;
        floorLongest = std::max(floorLongest, floor.longestNs);
        libraryTime += library.seconds;
        libraryCalls += library.calls;
        libraryLongest = std::max(libraryLongest, library.longestNs);
        rounds += library.rounds;
        state.SetIterationTime(library.seconds);
    }
    state.SetItemsProcessed(static_cast<int64_t>(libraryCalls));
    double libraryRate = libraryCalls / libraryTime;
    double floorRate = floorCalls / floorTime;
    state.counters["placements/s"] = libraryRate;
    state.counters["floor setns/s"] = floorRate;
    state.counters["ratio"] = floorRate / libraryRate;
    state.counters["longest wait us"] = libraryLongest / 1000.0;
    state.counters["floor longest us"] = floorLongest / 1000.0;
    state.counters["longest ratio"] =
        floorLongest > 0 ? static_cast<double>(libraryLongest) / floorLongest : 0;
    state.counters["teardowns/s"] = rounds / libraryTime;
    state.counters["refused"] = static_cast<double>(churnBoard->refused);
    double holds = static_cast<double>(sharedCounters->holds);
    state.counters["mutex hold us"] = holds > 0 ? sharedCounters->holdNs / holds / 1000.0 : 0;
    state.counters["mutex hold max us"] = sharedCounters->maxNs / 1000.0;
}
BENCHMARK(BM_PlacementRateWithChurn)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

/* Creates the 20 spaces from one process; the benchmark then measures
 * placements into existing spaces only. */
bool createSpaces(int)
{
    for (int user : gUsers) {
        if (!set_namespace(user * 100000 + kAppId, 1, "default", "com.example.app"))
            return false;
    }
    return true;
}

bool openSpaceNamespaces(NamespaceData *data)
{
    for (int user : gUsers) {
        NamespaceTable *slot = getNamespaceTable(data, zv_space_number(user));
        if (slot == nullptr)
            return false;
        std::string path = "/proc/" + std::to_string(slot->initPid) + "/ns/mnt";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        gSpaceFds.push_back(fd);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (zv_enter_sandbox() != 0)
        return 1;
    /* Debug messages are filtered at the log layer, as on a device; the
     * rest (the churned spaces' lookups that find no table warn) goes to a
     * file in the sandbox rather than between the rows. */
    setenv("ZV_LOG_LEVEL", "W", 0);
    setenv("ZV_LOG_FILE", "/data/bench_placement_rate.log", 0);
    std::string dir = zv_program_directory();
    pid_t namespaceService =
        zv_launch_service({dir + "/zv-namespace-service", "--socket", kSocket}, kStartTimeoutMs);
    /* One process joins every space's mount namespace in turn, which a
     * space's own /proc would forbid: the spaces keep this /proc. */
    pid_t createService =
        zv_launch_service({dir + "/zv-create-service", "--host-proc"}, kStartTimeoutMs);
    void *page = mmap(nullptr, sizeof(HoldCounters), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    void *churnPage = mmap(nullptr, sizeof(ChurnBoard), PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (namespaceService < 0 || createService < 0 || page == MAP_FAILED ||
        churnPage == MAP_FAILED) {
        fprintf(stderr, "bench_placement_rate: the stand-in services are not available\n");
        return 1;
    }
    sharedCounters = static_cast<HoldCounters *>(page);
    churnBoard = static_cast<ChurnBoard *>(churnPage);
    gUsers = zv_space_users_for_every_slot();
    for (int user : gUsers)
        zv_mark_space_user(user);
    /* An ineligible placement prepares (and initialises) the region in this
     * process without placing it; every child inherits the mapping. */
    set_namespace(kAppId, 1, nullptr, nullptr);
    NamespaceData *data = getNamespaceData("bench_placement_rate", __LINE__);
    int status = 1;
    if (data != nullptr) {
        watchedMutex = reinterpret_cast<pthread_mutex_t *>(data->tableMutex);
        if (runProcesses(1, createSpaces) >= 0 && openSpaceNamespaces(data)) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            status = 0;
        }
    }
    if (status != 0)
        fprintf(stderr, "bench_placement_rate: the spaces could not be created\n");
    kill(createService, SIGTERM);
    waitpid(createService, nullptr, 0);
    kill(namespaceService, SIGTERM);
    waitpid(namespaceService, nullptr, 0);
    return status;
}
