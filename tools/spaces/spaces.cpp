/*
 * zv-spaces: lists the spaces of the device for platform engineers. It
 * obtains the shared namespace region through the library, as any system
 * process does, and prints for each allocated table slot the space's user
 * number, init pid, the inodes of the init's pid and mount namespaces, the
 * init service's address, the slot's flags, and how many processes live in
 * each of the two namespaces (counted from /proc). "--json" prints the
 * same as one JSON object.
 *
 * The table is read without its lock (the tool must never hold up a
 * placement), so a slot that changes meanwhile may show mixed values.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libnamespaces.h>

namespace {

constexpr int kExitFailure = 1;
constexpr const char kUsage[] = "usage: zv-spaces [--json]\n";

struct SpaceView {
    int32_t user;
    int32_t initPid;
    uint32_t flags;
    std::string initServiceAddress;
    unsigned long pidNamespace; /* 0: unreadable */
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
    std::vector<SpaceView> spaces;
    for (const NamespaceTable &slot : data->tables) {
        if (slot.inUse == 0)
            continue;
        SpaceView view{slot.user, slot.initPid, slot.tableFlags, addressText(slot), 0, 0, 0, 0};
        if (view.initPid > 0) {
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

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

/* Printable form for the table: anything unusual shows escaped. */
std::string plainText(const std::string &text)
{
    if (text.empty())
        return "-";
    std::string out;
    for (unsigned char c : text) {
        if (c > 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

void printTable(const std::vector<SpaceView> &spaces)
{
    printf("%-5s %-8s %-11s %-11s %-9s %-9s %-10s %s\n", "USER", "INITPID", "PIDNS", "MNTNS",
           "PIDPROCS", "MNTPROCS", "FLAGS", "INITSVC");
    for (const SpaceView &s : spaces) {
        printf("%-5d %-8d %-11lu %-11lu %-9u %-9u 0x%08x %s\n", s.user, s.initPid,
               s.pidNamespace, s.mountNamespace, s.pidNamespaceProcesses,
               s.mountNamespaceProcesses, s.flags, plainText(s.initServiceAddress).c_str());
    }
}

void printJson(const std::vector<SpaceView> &spaces)
{
    printf("{\"spaces\":[");
    for (size_t i = 0; i < spaces.size(); ++i) {
        const SpaceView &s = spaces[i];
        printf("%s{\"user\":%d,\"initPid\":%d,\"pidNamespace\":%lu,\"mountNamespace\":%lu,"
               "\"pidNamespaceProcesses\":%u,\"mountNamespaceProcesses\":%u,\"flags\":%u,"
               "\"initServiceAddress\":%s}",
               i == 0 ? "" : ",", s.user, s.initPid, s.pidNamespace, s.mountNamespace,
               s.pidNamespaceProcesses, s.mountNamespaceProcesses, s.flags,
               jsonString(s.initServiceAddress).c_str());
    }
    printf("]}\n");
}

} // namespace

int main(int argc, char **argv)
{
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            fputs(kUsage, stderr);
            return kExitFailure;
        }
    }
    NamespaceData *data = getNamespaceData("zv-spaces", __LINE__);
    if (data == nullptr) {
        fputs("zv-spaces: the namespace data cannot be obtained (is the namespace service "
              "running, and are you root or the system user?)\n",
              stderr);
        return kExitFailure;
    }
    int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) {
        perror("zv-spaces: /proc");
        return kExitFailure;
    }
    std::vector<SpaceView> spaces = readSpaces(data, procFd);
    countProcesses(procFd, spaces);
    close(procFd);
    if (json)
        printJson(spaces);
    else
        printTable(spaces);
    return 0;
}
