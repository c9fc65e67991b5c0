/*
 * zv-demo: the shared namespace state at work, for a platform engineer.
 *
 * In a private sandbox it starts the stand-in namespace service, then lets
 * three processes use the library one after the other: the first (root)
 * obtains and initialises NamespaceData and allocates namespace tables, the
 * second (the system user) finds the region initialised and sees the first
 * one's tables, the third (an application's uid) is turned away by the
 * library, the fourth (the same uid, bypassing the library) by the service.
 * After each it shows what the service was asked and what the library
 * logged.
 */
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <libnamespaces.h>
#include <settings.h>
#include <zvutil/zvutil.h>

#include "demo_support.h"
#include "namespaces/namespace_data.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/shared_lock.h"
#include "namespaces/namespace_tables.h"

namespace {

constexpr const char kLibraryTag[] = "ZenvolaNs";
constexpr const char kAlreadyInitialised[] = "namespace data has been initialized.";
constexpr uid_t kSystemId = 1000;
constexpr uid_t kAppId = 10057;
constexpr int kSecondaryUser = 10;
constexpr int kScratchUser = 11;
constexpr int kForgedReplyWaitMs = 500;

const char *yesNo(bool value)
{
    return value ? "yes" : "no";
}

bool isBlank(const NamespaceData *data)
{
    for (uint8_t byte : data->namespaceSem) {
        if (byte != 0)
            return false;
    }
    return true;
}

void printFlags(const NamespaceData *data)
{
    printf("  region flags: namespacesDisabled=%u netNamespacesDisabled=%u debugEnabled=%u "
           "vethNet0=%u, initialised mark %s\n",
           data->namespacesDisabled, data->netNamespacesDisabled, data->debugEnabled,
           data->vethNet0, isBlank(data) ? "absent (blank)" : "present");
}

void printTables(NamespaceData *data)
{
    int used = 0;
    for (const NamespaceTable &table : data->tables)
        used += table.inUse != 0;
    printf("  table slots in use: %d of %d\n", used, ZV_NAMESPACE_TABLES);
    for (int slot = 0; slot < ZV_NAMESPACE_TABLES; ++slot) {
        const NamespaceTable &table = data->tables[slot];
        if (table.inUse == 0)
            continue;
        printf("    slot %2d: user %d, init pid %d, init service \"%.*s\", flags 0x%08x\n", slot,
               table.user, table.initPid, static_cast<int>(sizeof(table.initSvcAddr.sun_path)),
               table.initSvcAddr.sun_path, table.tableFlags);
    }
}

int slotOf(const NamespaceData *data, const NamespaceTable *table)
{
    return table == nullptr ? -1 : static_cast<int>(table - data->tables);
}

/* The library's table operations take no lock: the caller holds tableMutex. */
bool lockTables(NamespaceData *data)
{
    ZvLockTakeover takeover;
    int rc = lockShared(data, ZV_TABLE_LOCK, &takeover);
    if (rc != 0)
        printf("  tableMutex: cannot lock: %s\n", strerror(rc));
    return rc == 0;
}

NamespaceData *obtainRegion()
{
    bool prepared = prepareNamespaceData();
    printf("  process preparation (first step of every placement): region %s\n",
           prepared ? "ready" : "NOT available");
    if (!prepared)
        return nullptr;
    NamespaceData *data = getNamespaceData("zv-demo", __LINE__);
    printf("  getNamespaceData -> %s (descriptor %d from the service)\n",
           data ? "mapped" : "null", namespaceDataFd);
    return data;
}

void printQueries(bool expectNamespaces, bool expectNet, bool *ok)
{
    bool namespacesOn = isNamespacesEnabled();
    bool netOn = isNetNamespacesEnabled();
    printf("  isNamespacesEnabled -> %s, isNetNamespacesEnabled -> %s\n",
           namespacesOn ? "true" : "false", netOn ? "true" : "false");
    *ok = *ok && namespacesOn == expectNamespaces && netOn == expectNet;
}

int firstProcess()
{
    NamespaceData *data = obtainRegion();
    if (data == nullptr)
        return 1;
    bool ok = !isBlank(data);
    printFlags(data);
    printQueries(true, false, &ok);
    int posted = signalCloneMtx();
    printf("  signalCloneMtx -> %d\n", posted);
    ok = ok && posted == 0;

    if (!lockTables(data))
        return 1;
    int defaultSpace = namespaceUserNumber(0);
    NamespaceTable *owner = createNamespaceTable(data, defaultSpace);
    NamespaceTable *secondary = createNamespaceTable(data, kSecondaryUser);
    NamespaceTable *scratch = createNamespaceTable(data, kScratchUser);
    printf("  createNamespaceTable: user %d -> slot %d, user %d -> slot %d, user %d -> slot %d\n",
           defaultSpace, slotOf(data, owner), kSecondaryUser, slotOf(data, secondary),
           kScratchUser, slotOf(data, scratch));
    freeNamespaceTable(data, kScratchUser);
    NamespaceTable *gone = getNamespaceTable(data, kScratchUser);
    printf("  freeNamespaceTable(user %d), then getNamespaceTable(user %d) -> %s\n", kScratchUser,
           kScratchUser, gone ? "still there" : "none");
    unlockShared(data, ZV_TABLE_LOCK);
    ok = ok && owner && secondary && scratch && gone == nullptr;
    printTables(data);
    return ok ? 0 : 1;
}

int secondProcess()
{
    NamespaceData *data = obtainRegion();
    if (data == nullptr)
        return 1;
    bool ok = true;
    printFlags(data);
    printQueries(true, false, &ok);
    if (!lockTables(data))
        return 1;
    int defaultSpace = namespaceUserNumber(0);
    NamespaceTable *owner = getNamespaceTable(data, defaultSpace);
    printf("  getNamespaceTable(user %d) -> slot %d (allocated by the first process)\n",
           defaultSpace, slotOf(data, owner));
    freeNamespaceTable(data, kSecondaryUser);
    printf("  freeNamespaceTable(user %d)\n", kSecondaryUser);
    unlockShared(data, ZV_TABLE_LOCK);
    ok = ok && owner != nullptr;
    printTables(data);
    return ok ? 0 : 1;
}

int strangerProcess()
{
    NamespaceData *data = getNamespaceData("zv-demo", __LINE__);
    printf("  getNamespaceData -> %s (only root and the system user may)\n",
           data ? "mapped" : "null");
    bool ok = data == nullptr;
    printQueries(true, true, &ok);
    int posted = signalCloneMtx();
    printf("  signalCloneMtx -> %d\n", posted);
    return ok && posted == -1 ? 0 : 1;
}

/* Talks to the service directly, as a process that skips the library's
 * own identity rule would: the service must refuse it by itself. */
int forgedClient()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) != 0) {
        printf("  cannot open a socket: %s\n", strerror(errno));
        return 1;
    }
    ServiceMsg request{ZV_REQ_NAMESPACE_DATA_FD, 0, 0, 0};
    xorMsg(reinterpret_cast<char *>(&request), sizeof(request), ZV_NAMESPACE_SERVICE_KEY,
           ZV_SCRAMBLE_KEY_LENGTH);
    sockaddr_un service{};
    service.sun_family = AF_UNIX;
    strncpy(service.sun_path, zvdemo::kServiceSocket, sizeof(service.sun_path) - 1);
    ssize_t sent = sendto(fd, &request, sizeof(request), 0,
                          reinterpret_cast<sockaddr *>(&service), sizeof(service));
    printf("  sent a correctly scrambled request -2 by hand: %s\n",
           sent == sizeof(request) ? "sent" : strerror(errno));
    pollfd watched{fd, POLLIN, 0};
    int ready = poll(&watched, 1, kForgedReplyWaitMs);
    printf("  reply within %d ms: %s\n", kForgedReplyWaitMs, ready > 0 ? "yes" : "none");
    close(fd);
    return sent == sizeof(request) && ready == 0 ? 0 : 1;
}

struct Step {
    const char *title;
    uid_t uid;
    gid_t gid;
    int (*run)();
};

const Step kSteps[] = {
    {"first process, as root: obtains and initialises the region", 0, 0, firstProcess},
    {"second process, as the system user: finds the region initialised", kSystemId, kSystemId,
     secondProcess},
    {"third process, as an application's uid: turned away", kAppId, kAppId, strangerProcess},
    {"fourth process, an application's uid in the system group, bypassing the library", kAppId,
     kSystemId, forgedClient},
};

[[noreturn]] void runChild(const Step &step)
{
    int result = 1;
    if (setgroups(0, nullptr) == 0 && setresgid(step.gid, step.gid, step.gid) == 0 &&
        setresuid(step.uid, step.uid, step.uid) == 0)
        result = step.run();
    else
        printf("  cannot switch to uid %u gid %u\n", step.uid, step.gid);
    fflush(stdout);
    _exit(result);
}

bool runStep(const Step &step, const std::string &logPath, const zvdemo::Service &service,
             size_t *recordSeen)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        runChild(step);
    int status = zvdemo::waitChild(pid, zvdemo::kChildTimeoutMs);
    printf("  the namespace service was asked:\n");
    zvdemo::printServiceRecord(service, *recordSeen);
    *recordSeen = zvdemo::readLines(service.recordPath).size();
    printf("  the library logged (tag %s):\n", kLibraryTag);
    zvdemo::printLogOf(logPath, pid, kLibraryTag);
    bool ok = status == 0;
    if (step.run == secondProcess) {
        bool found = zvdemo::logHas(logPath, pid, kAlreadyInitialised);
        printf("  found the region already initialised: %s\n", yesNo(found));
        ok = ok && found;
    }
    printf("  step result: %s\n", ok ? "as expected" : "UNEXPECTED");
    return ok;
}

} // namespace

int main()
{
    std::string workDir = zvdemo::enterAsRoot(
        "zv-demo", "it builds a private mount namespace",
        {"persist.sys.namespaces=true", "persist.sys.debugnamespaces=true"});
    if (workDir.empty())
        return 1;
    printf("zv-demo: shared namespace state\n");
    printf("sandbox: private mount namespace; fresh /data, /system, /dev/socket/zv\n");
    printf("properties: persist.sys.namespaces=true persist.sys.debugnamespaces=true\n");

    zvdemo::Service service;
    if (!zvdemo::startService(workDir, &service))
        return 1;
    printf("namespace service: pid %d on %s (NamespaceData and PidTable: 4096 zero bytes each)\n",
           static_cast<int>(service.pid), zvdemo::kServiceSocket);

    bool ok = true;
    size_t recordSeen = 0;
    int number = 0;
    for (const Step &step : kSteps) {
        printf("\n[%d] %s\n", ++number, step.title);
        ok = runStep(step, workDir + "/log", service, &recordSeen) && ok;
    }
    zvdemo::stopService(&service);
    printf("\nzv-demo: %s\n", ok ? "all steps as expected" : "SOME STEPS WENT WRONG");
    return ok ? 0 : 1;
}
