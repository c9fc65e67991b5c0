/*
 * Cost of one request/reply exchange with the namespace service and of a
 * table lookup in NamespaceData, each row against its floor measured in the
 * same run:
 *   - the descriptor request of the process preparation
 *     (requestServiceDescriptor for NamespaceData, the descriptor closed)
 *     against the same request, prebuilt and prescrambled, sent as a raw
 *     datagram from the same client socket to the same stand-in service, its
 *     reply and descriptor taken with one recvmsg and the descriptor closed;
 *   - a plain request (namespaceServiceExchange of mntbndnet_uid) against
 *     the same prebuilt request as a raw datagram and its reply read;
 *   - getNamespaceTable, worst case (the space in the last slot), against a
 *     plain loop over the same table entries.
 * The counters lib_ns and floor_ns are per call, ratio is lib_ns / floor_ns.
 * Runs in a private sandbox with the stand-in namespace service.
 *
 * The exchange functions are internal to the library, so this program links
 * its static copy.
 */
#include "namespaces/namespace_data.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <settings.h>
#include <zv_sandbox.h>
#include <zv_service_launcher.h>
#include <zvutil/zvutil.h>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kServiceStartTimeoutMs = 5000;
constexpr int kExchangeRounds = 4000;
constexpr int kLookupRounds = 1 << 20;
constexpr int kFirstUser = 100;
constexpr int kLookedUpUser = kFirstUser + ZV_NAMESPACE_TABLES - 1;

ServiceMsg gPlainRequest;     /* as the library is handed it */
ServiceMsg gRawPlainRequest;  /* scrambled */
ServiceMsg gRawFdRequest;     /* scrambled */
NamespaceData *gTables;
bool gExchangeFailed;

/* Beside this program. */
std::string serviceProgram()
{
    return std::string(zv_program_directory()) + "/zv-namespace-service";
}

void sendRaw(const ServiceMsg *request)
{
    sendto(namespaceServiceFd, request, sizeof(*request), 0,
           reinterpret_cast<const sockaddr *>(&nsSvcAddr), sizeof(nsSvcAddr));
}

void libraryDescriptorRequest()
{
    int fd = requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD);
    if (fd < 0)
        gExchangeFailed = true;
    else
        close(fd);
}

/* No descriptor may reach an exec, so it is received close-on-exec as the
 * library receives it. */
void rawDescriptorRequest()
{
    sendRaw(&gRawFdRequest);
    int32_t value = 0;
    iovec iov = {&value, sizeof(value)};
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int))];
    } control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    cmsghdr *c = recvmsg(namespaceServiceFd, &msg, MSG_CMSG_CLOEXEC) == sizeof(value)
                     ? CMSG_FIRSTHDR(&msg)
                     : nullptr;
    if (value != SVC_FD_FOLLOWS || c == nullptr || c->cmsg_type != SCM_RIGHTS) {
        gExchangeFailed = true;
        return;
    }
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof(fd));
    close(fd);
}

void BM_DescriptorRequestVsRawDatagram(benchmark::State &state)
{
    for (auto _ : state)
        libraryDescriptorRequest();
    reportRatio(state, libraryDescriptorRequest, rawDescriptorRequest, kExchangeRounds);
    if (gExchangeFailed)
        state.SkipWithError("a reply came without its descriptor");
}
BENCHMARK(BM_DescriptorRequestVsRawDatagram);

void libraryPlainRequest()
{
    int reply = -1;
    if (namespaceServiceExchange("mntbndnet_uid", __LINE__, &gPlainRequest, ZV_UNBOUNDED, &reply) != 0)
        gExchangeFailed = true;
    benchmark::DoNotOptimize(reply);
}

void rawPlainRequest()
{
    sendRaw(&gRawPlainRequest);
    int32_t value;
    if (recv(namespaceServiceFd, &value, sizeof(value), 0) != sizeof(value))
        gExchangeFailed = true;
    benchmark::DoNotOptimize(value);
}

void BM_PlainRequestVsRawDatagram(benchmark::State &state)
{
    for (auto _ : state)
        libraryPlainRequest();
    reportRatio(state, libraryPlainRequest, rawPlainRequest, kExchangeRounds);
    if (gExchangeFailed)
        state.SkipWithError("a request got no reply");
}
BENCHMARK(BM_PlainRequestVsRawDatagram);

void libraryLookup()
{
    benchmark::DoNotOptimize(getNamespaceTable(gTables, kLookedUpUser));
}

void plainLoop()
{
    int user = kLookedUpUser;
    benchmark::DoNotOptimize(user);
    NamespaceTable *found = nullptr;
    for (NamespaceTable &table : gTables->tables) {
        if (table.inUse != 0 && table.user == user) {
            found = &table;
            break;
        }
    }
    benchmark::DoNotOptimize(found);
}

void BM_TableLookupVsPlainLoop(benchmark::State &state)
{
    for (auto _ : state)
        libraryLookup();
    reportRatio(state, libraryLookup, plainLoop, kLookupRounds);
}
BENCHMARK(BM_TableLookupVsPlainLoop);

void prepareRequests()
{
    buildMntbndnetUid(&gPlainRequest, 1, 2);
    gRawPlainRequest = gPlainRequest;
    xorMsg(reinterpret_cast<char *>(&gRawPlainRequest), sizeof(gRawPlainRequest),
           ZV_NAMESPACE_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    buildFdRequest(&gRawFdRequest, ZV_REQ_NAMESPACE_DATA_FD);
    xorMsg(reinterpret_cast<char *>(&gRawFdRequest), sizeof(gRawFdRequest),
           ZV_NAMESPACE_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
}

/* Every slot in use, the looked-up space in the last. */
bool prepareTables()
{
    gTables = static_cast<NamespaceData *>(calloc(1, sizeof(NamespaceData)));
    if (gTables == nullptr)
        return false;
    for (int i = 0; i < ZV_NAMESPACE_TABLES; ++i)
        if (createNamespaceTable(gTables, kFirstUser + i) == nullptr)
            return false;
    return getNamespaceTable(gTables, kLookedUpUser) == &gTables->tables[ZV_NAMESPACE_TABLES - 1];
}

} // namespace

int main(int argc, char **argv)
{
    if (zv_enter_sandbox() != 0)
        return 1;
    /* The service logs every request at debug level; that is not the cost
     * measured here. */
    setenv("ZV_LOG_LEVEL", "W", 0);
    pid_t service = zv_launch_service(
        {serviceProgram(), "--socket", ZV_NS_SVC_DEFAULT_SOCKET}, kServiceStartTimeoutMs);
    int status = 1;
    if (service < 0 || open_zenvola_svc() != 0 || !prepareTables()) {
        fprintf(stderr, "bench_exchange: the stand-in namespace service is not available\n");
    } else {
        prepareRequests();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    free(gTables);
    if (service > 0) {
        kill(service, SIGTERM);
        waitpid(service, nullptr, 0);
    }
    return status;
}
