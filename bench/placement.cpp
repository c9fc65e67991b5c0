/*
 * Cost of placement once a space exists, each row against its floor in the
 * same run:
 *   - set_namespace into an existing space's mount namespace through the
 *     cached descriptor (debug messages dropped by the log's level filter)
 *     against a bare setns on an already open descriptor of that namespace;
 *   - get_ns_pid answered from the PidTable (worst case: the last entry)
 *     against a plain scan of a copy of the same entries.
 * The counters lib_ns and floor_ns are per call, ratio is lib_ns / floor_ns;
 * the two sides are timed in alternating blocks so that drift hits both.
 * Runs in a private sandbox with the stand-in namespace service and a real
 * process in a mount namespace of its own as the space's init.
 */
#include "namespaces/namespace_data.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/pid_table.h"
#include "service/transport.h"

#include <libnamespaces.h>
#include <zv_sandbox.h>
#include <zv_service_launcher.h>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kServiceStartTimeoutMs = 5000;
constexpr int kSpaceUserId = 10;
constexpr int kAppUid = kSpaceUserId * 100000 + 10057;
constexpr const char *kSpaceUserXml = "/data/system/users/10.xml";
constexpr const char *kSeinfo = "sel_app";
constexpr const char *kApp = "com.example.app";
constexpr int kBlocks = 200;
constexpr int kPlacementsPerBlock = 500;
constexpr int kLookupsPerBlock = 20000;

pid_t gInit = -1;
int gMountFd = -1;             /* the floor's open descriptor of the init's mount namespace */
PidTableEntry gPlainEntries[ZV_PID_TABLE_ENTRIES];
constexpr int kLookedUpPid = 4321;

std::string serviceProgram()
{
    return std::string(zv_program_directory()) + "/zv-namespace-service";
}

/* fork with a new mount namespace; the child only sleeps in it. */
pid_t startSpaceInit()
{
    long pid = syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        /* Named as a space's init and pid 1 of its own pid namespace, as
         * placement checks before it opens its namespaces. */
        execl("/bin/sleep", "/system/bin/namespaceInit", "100000", static_cast<char *>(nullptr));
        _exit(1);
    }
    return static_cast<pid_t>(pid);
}

bool writeSpaceUserXml()
{
    mkdir("/data/system", 0755);
    mkdir("/data/system/users", 0755);
    int fd = open(kSpaceUserXml, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const char xml[] = "<user id=\"10\" flags=\"268435456\" />\n";
    bool ok = fd >= 0 && write(fd, xml, sizeof(xml) - 1) == static_cast<ssize_t>(sizeof(xml) - 1);
    if (fd >= 0)
        close(fd);
    return ok;
}

bool prepareSpace()
{
    if (!prepareNamespaceData() || !writeSpaceUserXml())
        return false;
    gInit = startSpaceInit();
    if (gInit < 0)
        return false;
    /* Placement joins it only once it runs under the init's name. */
    for (int tries = 0; !isProcessName(gInit, "/system/bin/namespaceInit"); ++tries) {
        if (tries == 5000)
            return false;
        usleep(1000);
    }
    NamespaceTable *table = createNamespaceTable(namespaceData, kSpaceUserId);
    if (table == nullptr)
        return false;
    table->initPid = gInit;
    std::string path = "/proc/" + std::to_string(gInit) + "/ns/mnt";
    gMountFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    /* The first placement opens and caches the entry. */
    return gMountFd >= 0 && set_namespace(kAppUid, 1, kSeinfo, kApp);
}

bool preparePidTable()
{
    get_ns_pid(kSpaceUserId, 0, 999999); /* a miss maps the table */
    if (pidTableFd < 0)
        return false;
    void *map = mmap(nullptr, ZV_PID_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, pidTableFd, 0);
    if (map == MAP_FAILED)
        return false;
    auto *table = static_cast<PidTable *>(map);
    for (int i = 0; i < ZV_PID_TABLE_ENTRIES; ++i) {
        table->entries[i] = {1000 + i, 2 + i, 20 + i % 5};
        gPlainEntries[i] = table->entries[i];
    }
    table->entries[ZV_PID_TABLE_ENTRIES - 1] = {kLookedUpPid, 17, kSpaceUserId};
    gPlainEntries[ZV_PID_TABLE_ENTRIES - 1] = table->entries[ZV_PID_TABLE_ENTRIES - 1];
    munmap(map, ZV_PID_TABLE_SIZE);
    return get_ns_pid(kSpaceUserId, 0, kLookedUpPid) == 17;
}

void cachedPlacement()
{
    if (!set_namespace(kAppUid, 1, kSeinfo, kApp))
        abort();
}

void bareSetns()
{
    if (setns(gMountFd, 0) != 0)
        abort();
}

void BM_CachedPlacementVsSetns(benchmark::State &state)
{
    for (auto _ : state)
        cachedPlacement();
    reportRatio(state, cachedPlacement, bareSetns, kBlocks * kPlacementsPerBlock, kBlocks);
}
BENCHMARK(BM_CachedPlacementVsSetns);

void pidLookup()
{
    benchmark::DoNotOptimize(get_ns_pid(kSpaceUserId, 0, kLookedUpPid));
}

void plainScan()
{
    int pid = kLookedUpPid;
    benchmark::DoNotOptimize(pid);
    int found = 0;
    for (const PidTableEntry &entry : gPlainEntries) {
        if (entry.pid == pid && entry.user == kSpaceUserId) {
            found = entry.nsPid;
            break;
        }
    }
    benchmark::DoNotOptimize(found);
}

void BM_PidLookupVsPlainScan(benchmark::State &state)
{
    for (auto _ : state)
        pidLookup();
    reportRatio(state, pidLookup, plainScan, kBlocks * kLookupsPerBlock, kBlocks);
}
BENCHMARK(BM_PidLookupVsPlainScan);

} // namespace

int main(int argc, char **argv)
{
    if (zv_enter_sandbox() != 0)
        return 1;
    /* Debug messages are dropped at the log layer, as on a device. */
    setenv("ZV_LOG_LEVEL", "I", 0);
    pid_t service = zv_launch_service({serviceProgram(), "--socket", ZV_NS_SVC_DEFAULT_SOCKET},
                                      kServiceStartTimeoutMs);
    int status = 1;
    if (service < 0 || !prepareSpace() || !preparePidTable()) {
        fprintf(stderr, "bench_placement: cannot prepare the space: %s\n", strerror(errno));
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    if (gInit > 0) {
        kill(gInit, SIGKILL);
        waitpid(gInit, nullptr, 0);
    }
    if (service > 0) {
        kill(service, SIGTERM);
        waitpid(service, nullptr, 0);
    }
    return status;
}
