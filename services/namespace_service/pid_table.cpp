/*
 * The PidTable the service keeps: for every space in NamespaceData (an
 * allocated slot with an init pid), each process of the host that lives in
 * the init's pid namespace, with its pid inside that namespace. Fixed
 * entries given on the command line come first. The table is rebuilt from
 * /proc whenever a request may depend on it, so the shared table and the
 * send_pid answer never disagree.
 */
#include "service.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libnamespaces.h>

namespace zvsvc {
namespace {

constexpr char kProcDir[] = "/proc";
constexpr char kNsPidField[] = "NSpid:";
constexpr size_t kStatusMax = 4096;
constexpr int32_t kNoAnswer = -1;

struct Space {
    int32_t user;
    ino_t pidNamespace;
};

bool pidNamespaceOf(int dirFd, int pid, ino_t *inode)
{
    char path[64];
    snprintf(path, sizeof(path), "%d/ns/pid", pid);
    struct stat st;
    if (fstatat(dirFd, path, &st, 0) != 0)
        return false;
    *inode = st.st_ino;
    return true;
}

/* The last NSpid field: the pid in the innermost namespace. */
bool innermostPid(int dirFd, int pid, int32_t *nsPid)
{
    char path[64];
    snprintf(path, sizeof(path), "%d/status", pid);
    int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char status[kStatusMax];
    ssize_t got = read(fd, status, sizeof(status) - 1);
    close(fd);
    if (got <= 0)
        return false;
    status[got] = '\0';
    const char *line = strstr(status, kNsPidField);
    if (line == nullptr)
        return false;
    const char *end = strchr(line, '\n');
    const char *last = nullptr;
    for (const char *p = line + strlen(kNsPidField); *p != '\0' && p != end; ++p) {
        if ((*p >= '0' && *p <= '9') && (p[-1] == '\t' || p[-1] == ' '))
            last = p;
    }
    if (last == nullptr)
        return false;
    *nsPid = static_cast<int32_t>(strtol(last, nullptr, 10));
    return true;
}

size_t knownSpaces(const NamespaceData *data, int procFd, Space *spaces)
{
    size_t count = 0;
    for (const NamespaceTable &slot : data->tables) {
        int32_t inUse = __atomic_load_n(&slot.inUse, __ATOMIC_ACQUIRE);
        int32_t initPid = __atomic_load_n(&slot.initPid, __ATOMIC_ACQUIRE);
        if (inUse == 0 || initPid <= 0)
            continue;
        if (pidNamespaceOf(procFd, initPid, &spaces[count].pidNamespace)) {
            spaces[count].user = slot.user;
            ++count;
        }
    }
    return count;
}

/* A reader takes an entry only when pid and user read the same before and
 * after the namespace pid: pid goes to 0 first and comes back last. */
void storeEntry(PidTableEntry *entry, const PidTableEntry &value)
{
    if (entry->pid == value.pid && entry->nsPid == value.nsPid && entry->user == value.user)
        return;
    __atomic_store_n(&entry->pid, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&entry->nsPid, value.nsPid, __ATOMIC_RELEASE);
    __atomic_store_n(&entry->user, value.user, __ATOMIC_RELEASE);
    __atomic_store_n(&entry->pid, value.pid, __ATOMIC_RELEASE);
}

} // namespace

void refreshPidTable(const Regions &regions, const Options &options)
{
    if (regions.pidTable == nullptr || regions.namespaceData == nullptr)
        return;
    PidTableEntry entries[ZV_PID_TABLE_ENTRIES] = {};
    size_t count = 0;
    for (const PidTableEntry &fixed : options.pidEntries) {
        if (count < ZV_PID_TABLE_ENTRIES)
            entries[count++] = fixed;
    }
    int procFd = open(kProcDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *proc = procFd >= 0 ? fdopendir(procFd) : nullptr;
    if (proc != nullptr) {
        Space spaces[ZV_NAMESPACE_TABLES];
        size_t spaceCount = knownSpaces(regions.namespaceData, procFd, spaces);
        while (spaceCount > 0 && count < ZV_PID_TABLE_ENTRIES) {
            dirent *entry = readdir(proc);
            if (entry == nullptr)
                break;
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
                continue;
            int pid = atoi(entry->d_name);
            ino_t inode;
            int32_t nsPid;
            if (!pidNamespaceOf(procFd, pid, &inode))
                continue;
            for (size_t i = 0; i < spaceCount; ++i) {
                if (spaces[i].pidNamespace != inode || !innermostPid(procFd, pid, &nsPid))
                    continue;
                entries[count++] = {pid, nsPid, spaces[i].user};
                break;
            }
        }
        closedir(proc);
    } else if (procFd >= 0) {
        close(procFd);
    }
    for (size_t i = 0; i < ZV_PID_TABLE_ENTRIES; ++i)
        storeEntry(&regions.pidTable->entries[i], entries[i]);
}

int32_t lookUpPid(const Regions &regions, int32_t pid, int32_t user)
{
    if (regions.pidTable == nullptr)
        return kNoAnswer;
    for (const PidTableEntry &entry : regions.pidTable->entries) {
        if (entry.pid == pid && entry.user == user && pid != 0)
            return entry.nsPid;
    }
    return kNoAnswer;
}

} // namespace zvsvc
