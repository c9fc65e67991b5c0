/*
 * Cost of one request/reply exchange with the namespace service (the
 * descriptor request of the process preparation, and a plain request), and
 * of a table lookup in NamespaceData, against the stand-in service inside a
 * private sandbox.
 *
 * The exchange functions are internal to the library, so this program links
 * its static copy.
 */
#include "namespaces/namespace_data.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <zv_sandbox.h>
#include <zv_service_launcher.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace {

constexpr int kServiceStartTimeoutMs = 5000;

/* Beside this program. */
std::string serviceProgram()
{
    return std::string(zv_program_directory()) + "/zv-namespace-service";
}


void BM_DescriptorRequestExchange(benchmark::State &state)
{
    for (auto _ : state) {
        int fd = requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD);
        if (fd < 0) {
            state.SkipWithError("no descriptor received");
            break;
        }
        close(fd);
    }
}
BENCHMARK(BM_DescriptorRequestExchange);

void BM_PlainRequestExchange(benchmark::State &state)
{
    ServiceMsg request;
    buildMntbndnetUid(&request, 1, 2);
    for (auto _ : state) {
        int reply = -1;
        if (namespaceServiceExchange("mntbndnet_uid", __LINE__, &request, &reply) != 0) {
            state.SkipWithError("request not sent");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_PlainRequestExchange);

/* Worst case: the space is in the last slot. */
void BM_TableLookup(benchmark::State &state)
{
    NamespaceData *data = static_cast<NamespaceData *>(calloc(1, sizeof(NamespaceData)));
    for (int i = 0; i < ZV_NAMESPACE_TABLES; ++i)
        createNamespaceTable(data, 100 + i);
    for (auto _ : state)
        benchmark::DoNotOptimize(getNamespaceTable(data, 100 + ZV_NAMESPACE_TABLES - 1));
    free(data);
}
BENCHMARK(BM_TableLookup);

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
    if (service < 0 || open_zenvola_svc() != 0) {
        fprintf(stderr, "bench_exchange: the stand-in namespace service is not available\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    return 0;
}
