/*
 * zv-network-demo: a space's network set up through its init service, for a
 * platform engineer.
 *
 * In a private sandbox it starts the stand-in namespace service, prepares
 * the shared region as the first placement would, and makes one space as the
 * create service would: a stand-in init process, the space's table slot and
 * its stand-in init service. Then the network code of the platform calls the
 * library: the tunnel is created, its addresses and DNS servers set, the
 * space's network mode recorded; and the exchange with the init service is
 * shown record by record, with every acknowledgement and result, from the
 * service's own record. Last, in a private network namespace whose interface
 * sits in the spaces' subnet, the subnet check asks the namespace service to
 * move the spaces elsewhere.
 */
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <libnamespaces.h>
#include <zv_service_launcher.h>

#include "demo_support.h"
#include "namespaces/namespace_data.h"
#include "namespaces/namespace_tables.h"

namespace {

constexpr int kSpaceUserId = 10; /* Android user id, also its namespace user number */
constexpr int kMtu = 1400;
constexpr uint32_t kSpacesNet192 = 192;
constexpr const char kTunnel[] = "tun0";
constexpr const char kAddresses[] = "192.168.10.2/24";
constexpr const char kServers[] = "192.168.10.1 9.9.9.9";
constexpr const char kDomains[] = "space10.example";
constexpr const char kInitSocket[] = "/dev/socket/zv/initSvc10";
constexpr const char kUplink[] = "zvuplink";
constexpr const char kUplinkAddress[] = "192.168.1.5/24";
constexpr int kReadyTimeoutMs = 5000;

struct CommandName {
    int code;
    const char *name;
};
constexpr CommandName kCommandNames[] = {
    {ZV_CMD_TUN_CREATE, "tunCreate"},
    {ZV_CMD_TUN_SET_ADDRESSES, "tunSetAddresses"},
    {ZV_CMD_TUN_RESET, "tunReset"},
    {ZV_CMD_TUN_CHECK, "tunCheck"},
    {ZV_CMD_TUN_SET_DNS_SERVERS, "tunSetDnsServers"},
    {ZV_CMD_SET_DEFAULT_INTERFACE_FOR_DNS, "setDefaultInterfaceForDns"},
    {ZV_CMD_SET_SPACE_NETWORK_MODE, "setSpaceNetworkMode"},
    {ZV_CMD_ABORT, "abort record"},
};

const char *commandName(int code)
{
    for (const CommandName &command : kCommandNames) {
        if (command.code == code)
            return command.name;
    }
    return "unknown command";
}


/* The record's escapes (\xNN) back to characters. */
std::string unescaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

void printInitRecordLine(const std::string &line)
{
    auto f = zvdemo::fieldsOf(line);
    if (f.count("reply") != 0) {
        printf("    <- %s %s\n", f["kind"].c_str(), f["value"].c_str());
        return;
    }
    if (f.count("complete") != 0) {
        printf("       (the last of %s records: the command is complete)\n", f["records"].c_str());
        return;
    }
    if (f.count("part") != 0 && f.count("bytes") != 0) {
        int code = atoi(f["code"].c_str());
        printf("    -> %-26s part %s, %2s bytes: code %s arg %s arg2 %s nextLength %s text \"%s\"\n",
               commandName(code), f["part"].c_str(), f["len"].c_str(), f["code"].c_str(),
               f["arg"].c_str(), f["arg2"].c_str(), f["nextLength"].c_str(),
               unescaped(f["text"]).c_str());
        return;
    }
    printf("       (%s)\n", line.c_str());
}

void printInitRecord(const std::string &path, size_t *seen)
{
    std::vector<std::string> lines = zvdemo::readLines(path);
    for (size_t i = *seen; i < lines.size(); ++i)
        printInitRecordLine(lines[i]);
    *seen = lines.size();
}

bool makeSpace(NamespaceData *data, pid_t initPid, const std::string &recordPath, pid_t *service)
{
    NamespaceTable *table = createNamespaceTable(data, kSpaceUserId);
    if (table == nullptr)
        return false;
    table->initPid = initPid;
    memset(&table->initSvcAddr, 0, sizeof(table->initSvcAddr));
    table->initSvcAddr.sun_family = AF_UNIX;
    strncpy(table->initSvcAddr.sun_path, kInitSocket, sizeof(table->initSvcAddr.sun_path) - 1);
    *service = zv_launch_service({zvdemo::builtProgram("zv-init-service"), "--socket", kInitSocket,
                                  "--user", std::to_string(kSpaceUserId), "--init-pid",
                                  std::to_string(initPid), "--record", recordPath},
                                 kReadyTimeoutMs);
    return *service > 0;
}

struct Step {
    const char *call;
    int result;
    int expected;
};

bool showStep(const Step &step, const std::string &recordPath, size_t *seen)
{
    printf("\n  %s -> %d\n", step.call, step.result);
    printInitRecord(recordPath, seen);
    return step.result == step.expected;
}

bool runSubnetCheck(const zvdemo::Service &nsService)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        /* A network of its own, so that the host's interfaces stay as they are. */
        std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
        std::string add = ip + " link add " + kUplink + " type bridge";
        std::string address = ip + " addr add " + kUplinkAddress + " dev " + kUplink;
        if (unshare(CLONE_NEWNET) != 0 || system(add.c_str()) != 0 || system(address.c_str()) != 0) {
            printf("  cannot build the private network: %s\n", strerror(errno));
            _exit(1);
        }
        int result = checkSubnet(kUplink);
        printf("  %s carries %s; the spaces use 192.168 (vethNet0 192)\n", kUplink, kUplinkAddress);
        printf("  checkSubnet(\"%s\") -> %d (the namespace service's answer)\n", kUplink, result);
        fflush(stdout);
        _exit(result == 0 ? 0 : 1);
    }
    bool ok = zvdemo::waitChild(pid, zvdemo::kChildTimeoutMs) == 0;
    printf("  the namespace service was asked:\n");
    std::vector<std::string> lines = zvdemo::readLines(nsService.recordPath);
    bool asked = false;
    for (const std::string &line : lines) {
        auto f = zvdemo::fieldsOf(line);
        if (f["code"] == "-22") {
            printf("    change_veth_net: leave %s, take %s\n", f["arg1"].c_str(), f["arg2"].c_str());
            asked = f["arg1"] == "192" && f["arg2"] == "172";
        }
    }
    return ok && asked;
}

} // namespace

int main()
{
    std::string workDir = zvdemo::enterAsRoot("zv-network-demo", "it builds private namespaces",
                                              {"persist.sys.namespaces=true"});
    if (workDir.empty())
        return 1;
    printf("zv-network-demo: a space's network through its init service\n");
    zvdemo::Service nsService;
    if (!zvdemo::startService(workDir, &nsService) || !prepareNamespaceData())
        return 1;
    NamespaceData *data = namespaceData;
    /* Outside the library: the namespace service enables space networking
     * and chooses the spaces' subnet. */
    data->netNamespacesDisabled = 0;
    data->vethNet0 = kSpacesNet192;
    pid_t initPid = zv_start_stand_in_init();
    std::string recordPath = workDir + "/init-service.record";
    pid_t initService = -1;
    if (initPid <= 0 || !makeSpace(data, initPid, recordPath, &initService)) {
        fprintf(stderr, "zv-network-demo: cannot make the space\n");
        return 1;
    }
    printf("space %d: init process %d, init service %d on %s\n", kSpaceUserId,
           static_cast<int>(initPid), static_cast<int>(initService), kInitSocket);
    printf("(-> a record sent by the library, <- a reply of the init service)\n");

    size_t seen = 0;
    bool ok = true;
    ok = showStep({"tunCreate(10, 1400)", tunCreate(kSpaceUserId, kMtu), 0}, recordPath, &seen) && ok;
    ok = showStep({"tunSetAddresses(10, \"tun0\", \"192.168.10.2/24\")",
                   tunSetAddresses(kSpaceUserId, kTunnel, kAddresses), 0},
                  recordPath, &seen) && ok;
    ok = showStep({"tunSetDnsServers(10, \"tun0\", \"192.168.10.1 9.9.9.9\", \"space10.example\")",
                   tunSetDnsServers(kSpaceUserId, kTunnel, kServers, kDomains), 0},
                  recordPath, &seen) && ok;
    ok = showStep({"setDefaultInterfaceForDns(10, \"tun0\")",
                   setDefaultInterfaceForDns(kSpaceUserId, kTunnel), 0},
                  recordPath, &seen) && ok;
    ok = showStep({"setSpaceNetworkMode(10, 1)", setSpaceNetworkMode(kSpaceUserId, 1), 1},
                  recordPath, &seen) && ok;
    NamespaceTable *table = getNamespaceTable(data, kSpaceUserId);
    printf("  the space's table flags: 0x%08x (bit 28: network mode)\n",
           table ? table->tableFlags : 0);
    ok = ok && table && (table->tableFlags & ZV_TABLE_FLAG_NETWORK_MODE) != 0;

    printf("\nsubnet check, in a private network namespace:\n");
    ok = runSubnetCheck(nsService) && ok;

    kill(initService, SIGTERM);
    zvdemo::waitChild(initService, zvdemo::kChildTimeoutMs);
    kill(initPid, SIGKILL);
    zvdemo::waitChild(initPid, zvdemo::kChildTimeoutMs);
    zvdemo::stopService(&nsService);
    printf("\nzv-network-demo: %s\n", ok ? "all steps as expected" : "SOME STEPS WENT WRONG");
    return ok ? 0 : 1;
}
