/*
 * Cost of starting an app through the process that starts every app
 * (zv-app-start), each row against its floor in the same run:
 *   - a start into an existing space (the server joins the space's pid
 *     namespace, forks and goes back; the child joins the mount namespace,
 *     takes the app's ids and execs) against the same fork, ids and exec
 *     without any library call (the server's "bare" request);
 *   - the first start into a new space (the space torn down before each
 *     start, so that every start creates it through the create service,
 *     with the network requests of a device whose namespace service has
 *     switched network namespaces on) against the same bare start.
 * Both sides run the same app, /bin/true, as the same uid. lib_ns and
 * floor_ns are the server's own figure per start, from the request to the
 * app's exec (its "us=" report); ratio is lib_ns / floor_ns; rtt_lib_ns and
 * rtt_floor_ns are the whole round trip seen from here (request, "started",
 * "ended"). The two sides alternate in blocks so that drift hits both.
 * Runs in a private sandbox with the stand-in namespace, create and init
 * services; debug messages are dropped by the log's level, as on a device.
 */
#include <libnamespaces.h>
#include <zv_app_start_client.h>
#include <zv_sandbox.h>
#include <zv_service_launcher.h>
#include <zv_space_users.h>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kReplyTimeoutMs = 10000;
constexpr int kSpaceUser = 10;
constexpr int kAppUid = kSpaceUser * 100000 + 10050;
constexpr const char kPackage[] = "com.example.app";
constexpr const char kSeinfo[] = "default";
constexpr const char kApp[] = "/bin/true";
/* Starts per side and the blocks they are split into. */
constexpr int kExistingStarts = 2000;
constexpr int kExistingBlocks = 20;
constexpr int kNewSpaceStarts = 40;
constexpr int kNewSpaceBlocks = 10;
/* The namespace service switches network namespaces on once the region is
 * initialised (the server's preparation): the starts wait for it. */
constexpr int kNetSwitchTimeoutMs = 6000;

zv_app_start_server gServer;
/* The server's "us=" figures of the current block, summed per side. */
double gServerUs = 0;
int gStarts = 0;

std::string builtProgram(const char *name)
{
    return std::string(zv_program_directory()) + "/" + name;
}

/* The next line of the server's output, each bounded on its own. */
bool nextLine(std::string *line)
{
    return zv_app_start_line(gServer, zv_monotonic_ms() + kReplyTimeoutMs, line);
}

/* The server alone, with the standard descriptors only, as a device's. */
bool startServer()
{
    return zv_start_app_start({builtProgram("zv-app-start")}, kReplyTimeoutMs, &gServer) &&
           gServer.readyLine.find("region=yes namespaces=on") != std::string::npos;
}

/* One start of the kind, waited for until the app has ended. */
void startOne(const char *kind)
{
    std::string request = std::string(kind) + " " + std::to_string(kAppUid) + " " + kSeinfo + " " +
                          kPackage + " " + kApp;
    if (!zv_app_start_request(gServer, request))
        abort();
    std::string line;
    std::string ended;
    while (nextLine(&line)) {
        if (line.rfind("started ", 0) == 0) {
            /* Placed where it was asked to be: a start lands in the space. */
            bool placed = line.find(" pid-ns=space mnt-ns=space ") != std::string::npos;
            if (placed != (strcmp(kind, "start") == 0))
                abort();
            size_t pidAt = line.find(" pid=");
            ended = "ended pid=" + line.substr(pidAt + 5, line.find(' ', pidAt + 1) - pidAt - 5) +
                    " exit=0";
            gServerUs += atof(line.c_str() + line.find(" us=") + 4);
            ++gStarts;
        } else if (line.rfind("failed ", 0) == 0) {
            abort();
        } else if (!ended.empty() && line == ended) {
            return;
        }
    }
    abort();
}

void startIntoExistingSpace()
{
    startOne("start");
}

void bareStart()
{
    startOne("bare");
}

void startIntoNewSpace()
{
    if (!free_namespace(kSpaceUser))
        abort();
    startOne("start");
}

/* The server's own figures of one side's starts. */
struct ServerFigures {
    double us = 0;
    int starts = 0;
};

/* Runs start and adds the server's figures of what it started to side. */
template <typename Start> void addServerFigures(Start start, ServerFigures *side)
{
    double before = gServerUs;
    int count = gStarts;
    start();
    side->us += gServerUs - before;
    side->starts += gStarts - count;
}

/* reportRatio over the round trips, and the server's own figures of the
 * same starts. */
template <typename Lib> void reportStarts(benchmark::State &state, Lib lib, int rounds, int blocks)
{
    ServerFigures libSide;
    ServerFigures floorSide;
    reportRatio(state, [&] { addServerFigures(lib, &libSide); },
                [&] { addServerFigures(bareStart, &floorSide); }, rounds, blocks);
    state.counters["rtt_lib_ns"] = state.counters["lib_ns"];
    state.counters["rtt_floor_ns"] = state.counters["floor_ns"];
    state.counters["lib_ns"] = libSide.us * 1000 / libSide.starts;
    state.counters["floor_ns"] = floorSide.us * 1000 / floorSide.starts;
    state.counters["ratio"] = (libSide.us / libSide.starts) / (floorSide.us / floorSide.starts);
}

void BM_StartIntoExistingSpaceVsBare(benchmark::State &state)
{
    startIntoExistingSpace(); /* the space exists, the server's descriptors are cached */
    for (auto _ : state)
        startIntoExistingSpace();
    reportStarts(state, startIntoExistingSpace, kExistingStarts, kExistingBlocks);
}
BENCHMARK(BM_StartIntoExistingSpaceVsBare)->Iterations(1);

void BM_FirstStartIntoNewSpaceVsBare(benchmark::State &state)
{
    for (auto _ : state)
        startIntoNewSpace();
    reportStarts(state, startIntoNewSpace, kNewSpaceStarts, kNewSpaceBlocks);
}
BENCHMARK(BM_FirstStartIntoNewSpaceVsBare)->Iterations(1);

bool networkNamespacesOn()
{
    long long deadline = zv_monotonic_ms() + kNetSwitchTimeoutMs;
    while (!isNetNamespacesEnabled() || getNamespaceData("bench_app_start", __LINE__) == nullptr) {
        if (zv_monotonic_ms() >= deadline)
            return false;
        usleep(1000);
    }
    return true;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (zv_enter_sandbox() != 0)
        return 1;
    /* As on a device: debug messages dropped at the log; the log in the
     * sandbox, not on the terminal. */
    setenv("ZV_LOG_LEVEL", "I", 0);
    setenv("ZV_LOG_FILE", "/data/bench_app_start.log", 0);
    pid_t namespaceService = zv_launch_service(
        {builtProgram("zv-namespace-service"), "--enable-net-namespaces"}, kStartTimeoutMs);
    pid_t createService = zv_launch_service({builtProgram("zv-create-service")}, kStartTimeoutMs);
    int status = 1;
    if (namespaceService < 0 || createService < 0 || !zv_mark_space_user(kSpaceUser) ||
        !startServer() || !networkNamespacesOn()) {
        fprintf(stderr, "bench_app_start: cannot start the services and the server: %s\n",
                strerror(errno));
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    if (gServer.input >= 0)
        close(gServer.input);
    stop(gServer.pid);
    stop(createService);
    stop(namespaceService);
    return status;
}
