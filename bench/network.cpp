/*
 * Cost of the networking commands, each row against its floor measured in
 * the same run:
 *   - tunSetDnsServers with two servers (four records, four
 *     acknowledgements and the result, under initSvcMsgMutex) against the
 *     same records, prebuilt and prescrambled, sent as raw datagrams from the
 *     same client socket to the same stand-in init service, with the same
 *     five replies read;
 *   - checkSubnet on an interface in the spaces' subnet against a bare
 *     SIOCGIFADDR query plus the prebuilt change_veth_net request and its
 *     reply on the same socket.
 * The counters lib_ns and floor_ns are per call, ratio is lib_ns / floor_ns.
 * Runs in a private sandbox and network namespace with the stand-in
 * namespace and init services.
 */
#include "namespaces/namespace_data.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <libnamespaces.h>
#include <settings.h>
#include <zv_sandbox.h>
#include <zv_service_launcher.h>
#include <zvutil/zvutil.h>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kServiceStartTimeoutMs = 5000;
constexpr int kSpaceUser = 10;
constexpr const char kInitSocket[] = "/dev/socket/zv/initSvc10";
constexpr const char kTunnel[] = "tun0";
constexpr const char kServers[] = "192.168.10.1 9.9.9.9";
constexpr const char kDomains[] = "space10.example";
constexpr const char kUplink[] = "zvuplink";
constexpr int kRounds = 4000;

std::vector<std::vector<uint8_t>> gDnsRecords; /* scrambled */
sockaddr_un gInitAddress{};
ServiceMsg gVethRequest; /* scrambled */

std::string besideThis(const char *program)
{
    return std::string(zv_program_directory()) + "/" + program;
}

void receiveOne(int fd)
{
    int32_t value;
    benchmark::DoNotOptimize(recv(fd, &value, sizeof(value), 0));
}

void rawDnsExchange()
{
    int fd = namespaceServiceFd;
    for (const std::vector<uint8_t> &record : gDnsRecords) {
        sendto(fd, record.data(), record.size(), 0, reinterpret_cast<sockaddr *>(&gInitAddress),
               sizeof(gInitAddress));
        receiveOne(fd);
    }
    receiveOne(fd); /* the result */
}

void libraryDns()
{
    benchmark::DoNotOptimize(tunSetDnsServers(kSpaceUser, kTunnel, kServers, kDomains));
}

void rawSubnetQuery()
{
    ifreq request{};
    strncpy(request.ifr_name, kUplink, IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    benchmark::DoNotOptimize(ioctl(sock, SIOCGIFADDR, &request));
    close(sock);
    sendto(namespaceServiceFd, &gVethRequest, sizeof(gVethRequest), 0,
           reinterpret_cast<const sockaddr *>(&nsSvcAddr), sizeof(nsSvcAddr));
    receiveOne(namespaceServiceFd);
}

void librarySubnet()
{
    benchmark::DoNotOptimize(checkSubnet(kUplink));
}


void BM_TunSetDnsServersVsRawRoundTrips(benchmark::State &state)
{
    for (auto _ : state)
        libraryDns();
    reportRatio(state, libraryDns, rawDnsExchange, kRounds);
}
BENCHMARK(BM_TunSetDnsServersVsRawRoundTrips);

void BM_CheckSubnetVsQueryAndSend(benchmark::State &state)
{
    for (auto _ : state)
        librarySubnet();
    reportRatio(state, librarySubnet, rawSubnetQuery, kRounds);
}
BENCHMARK(BM_CheckSubnetVsQueryAndSend);

void prepareRecords()
{
    InitCmdSequence seq;
    planTunSetDnsServers(&seq, kSpaceUser, kTunnel, kServers, kDomains);
    for (int i = 0; i < initCmdSequenceRecords(&seq); ++i) {
        std::vector<uint8_t> record(seq.lengths[i]);
        buildInitCmdSequenceRecord(&seq, i, record.data());
        xorMsg(reinterpret_cast<char *>(record.data()), static_cast<int>(record.size()),
               ZV_INIT_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
        gDnsRecords.push_back(record);
    }
    gInitAddress.sun_family = AF_UNIX;
    strncpy(gInitAddress.sun_path, kInitSocket, sizeof(gInitAddress.sun_path) - 1);
    buildChangeVethNet(&gVethRequest, 192, 172);
    xorMsg(reinterpret_cast<char *>(&gVethRequest), sizeof(gVethRequest), ZV_NAMESPACE_SERVICE_KEY,
           ZV_SCRAMBLE_KEY_LENGTH);
}

/* The space as the create service would leave it, and an uplink in its subnet. */
bool prepareSpace(pid_t *initPid, pid_t *initService)
{
    if (!prepareNamespaceData())
        return false;
    namespaceData->netNamespacesDisabled = 0;
    namespaceData->vethNet0 = 192;
    *initPid = fork();
    if (*initPid == 0) {
        for (;;)
            pause();
    }
    NamespaceTable *table = createNamespaceTable(namespaceData, kSpaceUser);
    if (table == nullptr)
        return false;
    table->initPid = *initPid;
    table->initSvcAddr.sun_family = AF_UNIX;
    strncpy(table->initSvcAddr.sun_path, kInitSocket, sizeof(table->initSvcAddr.sun_path) - 1);
    *initService = zv_launch_service({besideThis("zv-init-service"), "--socket", kInitSocket,
                                      "--user", std::to_string(kSpaceUser), "--init-pid",
                                      std::to_string(*initPid)},
                                     kServiceStartTimeoutMs);
    std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    return *initService > 0 && unshare(CLONE_NEWNET) == 0 &&
           system((ip + " link add " + kUplink + " type veth peer name zvuplinkp").c_str()) == 0 &&
           system((ip + " addr add 192.168.1.5/24 dev " + kUplink).c_str()) == 0;
}

void stop(pid_t pid, int signal)
{
    if (pid > 0) {
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (zv_enter_sandbox() != 0)
        return 1;
    /* The services log every request at debug level; that is not the cost
     * measured here. */
    setenv("ZV_LOG_LEVEL", "W", 0);
    pid_t nsService = zv_launch_service(
        {besideThis("zv-namespace-service"), "--socket", ZV_NS_SVC_DEFAULT_SOCKET},
        kServiceStartTimeoutMs);
    pid_t initPid = -1;
    pid_t initService = -1;
    if (nsService < 0 || !prepareSpace(&initPid, &initService)) {
        fprintf(stderr, "bench_network: the space or its services are not available\n");
        stop(initService, SIGTERM);
        stop(initPid, SIGKILL);
        stop(nsService, SIGTERM);
        return 1;
    }
    prepareRecords();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop(initService, SIGTERM);
    stop(initPid, SIGKILL);
    stop(nsService, SIGTERM);
    return 0;
}
