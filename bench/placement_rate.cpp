/*
 * Placement rate: processes placing themselves, over and over, into the
 * mount namespaces of 20 existing spaces (round robin), with 1, 8 and 64
 * processes at once, against the floor of the same processes calling a bare
 * setns on descriptors of the same namespaces opened beforehand. Also how
 * long each placement holds tableMutex, seen from outside the library: this
 * program interposes pthread_mutex_lock and pthread_mutex_unlock and times
 * the hold of the one mutex at the region's tableMutex.
 *
 * Runs in a private sandbox with the stand-in namespace and create services.
 */
#include <zv_sandbox.h>
#include <zv_service_launcher.h>
#include <zv_space_users.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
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
    /* Debug messages are filtered at the log layer, as on a device. */
    setenv("ZV_LOG_LEVEL", "W", 0);
    std::string dir = zv_program_directory();
    pid_t namespaceService =
        zv_launch_service({dir + "/zv-namespace-service", "--socket", kSocket}, kStartTimeoutMs);
    pid_t createService = zv_launch_service({dir + "/zv-create-service"}, kStartTimeoutMs);
    void *page = mmap(nullptr, sizeof(HoldCounters), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (namespaceService < 0 || createService < 0 || page == MAP_FAILED) {
        fprintf(stderr, "bench_placement_rate: the stand-in services are not available\n");
        return 1;
    }
    sharedCounters = static_cast<HoldCounters *>(page);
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
