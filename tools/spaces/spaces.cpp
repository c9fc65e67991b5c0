/*
 * zv-spaces: lists the spaces of the device for platform engineers. It
 * obtains the shared namespace region through the library, as any system
 * process does, and prints for each allocated table slot the space's user
 * number, init pid, the state of that init (live, dead, not-init, unknown),
 * the inodes of the init's pid and mount namespaces, how many processes
 * live in each of the two (counted from /proc), the slot's flags and the
 * init service's address. "--json" prints the same as one JSON object, with
 * null for what cannot be read. A slot's initPid is believed only when
 * /proc says it is a space's init.
 *
 * The table is read without its lock (the tool must never hold up a
 * placement), so a slot that changes meanwhile may show mixed values.
 */
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libnamespaces.h>

#include "space_view.h"

namespace {

constexpr int kExitAllLive = 0;
constexpr int kExitNotAllLive = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoService = 3;
constexpr int kExitNotPermitted = 4;
/* The library waits for the region's reply without end; the tool does not. */
constexpr unsigned kAnswerTimeoutSeconds = 5;
constexpr unsigned kRootId = 0;
constexpr unsigned kSystemId = 1000;
constexpr const char kUsage[] =
    "usage: zv-spaces [--json] [--help]\n"
    "Lists the spaces of the shared namespace table with the state of each\n"
    "space's init: live, dead, not-init (the pid names another process) or\n"
    "unknown (its /proc entry cannot be read). Run as root or the system user.\n"
    "Exit status: 0 every space live, 1 a space dead or not a space's init,\n"
    "2 usage, 3 no namespace service, 4 not permitted.\n";

struct SpaceView {
    int32_t user;
    int32_t initPid;
    uint32_t flags;
    std::string initServiceAddress;
    zvspaces::InitState state;
    unsigned long pidNamespace; /* 0: not known (null) */
    unsigned long mountNamespace;
    unsigned pidNamespaceProcesses;
    unsigned mountNamespaceProcesses;
};

unsigned long namespaceInode(int procFd, const char *pid, const char *kind)
{
    char path[96];
    snprintf(path, sizeof(path), "%.32s/ns/%s", pid, kind);
    struct stat st;
    return fstatat(procFd, path, &st, 0) == 0 ? st.st_ino : 0;
}

/* The address is shared memory: never trust it to be terminated. */
std::string addressText(const NamespaceTable &slot)
{
    const char *path = slot.initSvcAddr.sun_path;
    return std::string(path, strnlen(path, sizeof(slot.initSvcAddr.sun_path)));
}

std::vector<SpaceView> readSpaces(const NamespaceData *data, int procFd)
{
    unsigned long ownPidNamespace = namespaceInode(procFd, "self", "pid");
    std::vector<SpaceView> spaces;
    for (const NamespaceTable &shared : data->tables) {
        NamespaceTable slot;
        memcpy(&slot, &shared, sizeof(slot));
        if (slot.inUse == 0)
            continue;
        SpaceView view{slot.user, slot.initPid, slot.tableFlags, addressText(slot),
                       zvspaces::InitState::Dead, 0, 0, 0, 0};
        view.state = zvspaces::classifyInit(
            zvspaces::readInitFacts(procFd, view.initPid, ownPidNamespace));
        /* Only a space's own init tells the space's namespaces. */
        if (view.state == zvspaces::InitState::Live) {
            std::string pid = std::to_string(view.initPid);
            view.pidNamespace = namespaceInode(procFd, pid.c_str(), "pid");
            view.mountNamespace = namespaceInode(procFd, pid.c_str(), "mnt");
        }
        spaces.push_back(view);
    }
    return spaces;
}

/* One pass over /proc for all spaces. */
void countProcesses(int procFd, std::vector<SpaceView> &spaces)
{
    int dirFd = dup(procFd);
    DIR *proc = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
    if (proc == nullptr) {
        if (dirFd >= 0)
            close(dirFd);
        return;
    }
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        unsigned long pidNs = namespaceInode(procFd, entry->d_name, "pid");
        unsigned long mntNs = namespaceInode(procFd, entry->d_name, "mnt");
        for (SpaceView &space : spaces) {
            space.pidNamespaceProcesses += pidNs != 0 && pidNs == space.pidNamespace;
            space.mountNamespaceProcesses += mntNs != 0 && mntNs == space.mountNamespace;
        }
    }
    closedir(proc);
}

std::string numberOrNull(bool known, unsigned long value, const char *null)
{
    return known ? std::to_string(value) : null;
}

void printTable(const std::vector<SpaceView> &spaces)
{
    printf("%-5s %-8s %-9s %-11s %-11s %-9s %-9s %-10s %s\n", "USER", "INITPID", "STATE",
           "PIDNS", "MNTNS", "PIDPROCS", "MNTPROCS", "FLAGS", "INITSVC");
    for (const SpaceView &s : spaces) {
        bool pidKnown = s.pidNamespace != 0;
        bool mntKnown = s.mountNamespace != 0;
        printf("%-5d %-8d %-9s %-11s %-11s %-9s %-9s 0x%08x %s\n", s.user, s.initPid,
               zvspaces::stateName(s.state), numberOrNull(pidKnown, s.pidNamespace, "-").c_str(),
               numberOrNull(mntKnown, s.mountNamespace, "-").c_str(),
               numberOrNull(pidKnown, s.pidNamespaceProcesses, "-").c_str(),
               numberOrNull(mntKnown, s.mountNamespaceProcesses, "-").c_str(), s.flags,
               zvspaces::tableWord(s.initServiceAddress).c_str());
    }
}

void printJson(const std::vector<SpaceView> &spaces)
{
    printf("{\"spaces\":[");
    for (size_t i = 0; i < spaces.size(); ++i) {
        const SpaceView &s = spaces[i];
        bool pidKnown = s.pidNamespace != 0;
        bool mntKnown = s.mountNamespace != 0;
        printf("%s{\"user\":%d,\"initPid\":%d,\"state\":\"%s\",\"pidNamespace\":%s,"
               "\"mountNamespace\":%s,\"pidNamespaceProcesses\":%s,"
               "\"mountNamespaceProcesses\":%s,\"flags\":%u,\"initServiceAddress\":%s}",
               i == 0 ? "" : ",", s.user, s.initPid, zvspaces::stateName(s.state),
               numberOrNull(pidKnown, s.pidNamespace, "null").c_str(),
               numberOrNull(mntKnown, s.mountNamespace, "null").c_str(),
               numberOrNull(pidKnown, s.pidNamespaceProcesses, "null").c_str(),
               numberOrNull(mntKnown, s.mountNamespaceProcesses, "null").c_str(), s.flags,
               zvspaces::jsonString(s.initServiceAddress).c_str());
    }
    printf("]}\n");
}

int exitStatusOf(const std::vector<SpaceView> &spaces)
{
    bool unknown = false;
    for (const SpaceView &space : spaces) {
        if (space.state == zvspaces::InitState::Dead ||
            space.state == zvspaces::InitState::NotInit)
            return kExitNotAllLive;
        unknown = unknown || space.state == zvspaces::InitState::Unknown;
    }
    return unknown ? kExitNotPermitted : kExitAllLive;
}

bool isServiceId(unsigned id)
{
    return id == kRootId || id == kSystemId;
}

void noAnswer(int)
{
    static const char kMessage[] = "zv-spaces: no namespace service: no answer from it\n";
    ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    (void)ignored;
    _exit(kExitNoService);
}

/* The region, or the exit status and its message. */
NamespaceData *obtainRegion(int *status)
{
    /* The library answers a stranger with null and no word: say why here. */
    if (!isServiceId(getuid()) || !isServiceId(getgid())) {
        fputs("zv-spaces: not permitted: only root and the system user (user and group 0 or "
              "1000) may read the namespace table\n",
              stderr);
        *status = kExitNotPermitted;
        return nullptr;
    }
    const char *socketPath = zvServiceSocketName;
    if (access(socketPath, F_OK) != 0) {
        fprintf(stderr, "zv-spaces: no namespace service: %s does not exist\n", socketPath);
        *status = kExitNoService;
        return nullptr;
    }
    struct sigaction onAlarm {};
    onAlarm.sa_handler = noAnswer;
    sigaction(SIGALRM, &onAlarm, nullptr);
    alarm(kAnswerTimeoutSeconds);
    NamespaceData *data = getNamespaceData("zv-spaces", __LINE__);
    alarm(0);
    if (data == nullptr) {
        fprintf(stderr, "zv-spaces: no namespace service: %s handed out no namespace data\n",
                socketPath);
        *status = kExitNoService;
    }
    return data;
}

} // namespace

int main(int argc, char **argv)
{
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return kExitAllLive;
        } else {
            fprintf(stderr, "zv-spaces: unknown option %s\n%s", argv[i], kUsage);
            return kExitUsage;
        }
    }
    int status = kExitAllLive;
    NamespaceData *data = obtainRegion(&status);
    if (data == nullptr)
        return status;
    int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) {
        perror("zv-spaces: /proc");
        return kExitNotPermitted;
    }
    std::vector<SpaceView> spaces = readSpaces(data, procFd);
    countProcesses(procFd, spaces);
    close(procFd);
    if (json)
        printJson(spaces);
    else
        printTable(spaces);
    return exitStatusOf(spaces);
}
