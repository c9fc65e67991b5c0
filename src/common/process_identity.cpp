#include "common/process_identity.h"

#include "common/space_init.h"
#include "common/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr uint64_t kPidMask = 0x3fffffffu;
/* Set in the pid half of an identity that only the holder's own space can
 * judge. */
constexpr uint64_t kForeignBit = 0x80000000u;
constexpr int kStartTimeShift = 32;
/* /proc/<pid>/stat fields after the command name's closing parenthesis:
 * the state is the first, the start time the twentieth. */
constexpr int kStartTimeField = 20;

struct Self {
    uint64_t identity;     /* 0: not yet computed in this process */
    bool killMatchesProc;  /* kill() and /proc name the same pids */
    bool foreign;          /* /proc is a space's own */
};

Self self = {0, false, false};
uint64_t holderRecord = 0; /* 0: not yet known in this process */
pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;

/* The threads of a process may compute these at once: each finds the same
 * values, and the identity word, written last, says they are there. */
void forgetSelf(void)
{
    __atomic_store_n(&self.identity, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&holderRecord, 0, __ATOMIC_RELAXED);
}

void registerForkHandler(void)
{
    /* A child has another pid and start time. */
    pthread_atfork(nullptr, nullptr, forgetSelf);
}

struct ProcStat {
    char state;
    unsigned long long startTime;
};

/* The state and start time of pid (0: this process) from /proc. */
bool readProcStat(pid_t pid, ProcStat *out)
{
    char path[32];
    if (pid == 0)
        snprintf(path, sizeof(path), "/proc/self/stat");
    else
        snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = ZV_RETRY_EINTR(open(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    char text[512];
    ssize_t got = ZV_RETRY_EINTR(read(fd, text, sizeof(text) - 1));
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    /* The command name may hold spaces and parentheses: the fields start
     * after the last ')'. */
    const char *p = strrchr(text, ')');
    if (p == nullptr || p[1] != ' ')
        return false;
    p += 2;
    out->state = *p;
    for (int field = 1; field < kStartTimeField; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return false;
        ++p;
    }
    char *end = nullptr;
    out->startTime = strtoull(p, &end, 10);
    return end != p;
}

/* The pid /proc/self names, or -1. */
pid_t procSelfPid()
{
    char link[32];
    ssize_t n = readlink("/proc/self", link, sizeof(link) - 1);
    if (n <= 0)
        return -1;
    link[n] = '\0';
    char *end = nullptr;
    long pid = strtol(link, &end, 10);
    return *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

bool procShowsASpace()
{
    int procFd = ZV_RETRY_EINTR(open("/proc/1", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (procFd < 0)
        return false;
    bool space = checkSpaceInitCommand(procFd) == kIsSpaceInit;
    close(procFd);
    return space;
}

void computeSelf()
{
    pthread_once(&forkHandlerOnce, registerForkHandler);
    pid_t own = getpid();
    pid_t shown = procSelfPid();
    bool foreign = procShowsASpace();
    __atomic_store_n(&self.killMatchesProc, shown == own, __ATOMIC_RELAXED);
    __atomic_store_n(&self.foreign, foreign, __ATOMIC_RELAXED);
    uint64_t pid = static_cast<uint64_t>(shown > 0 ? shown : own) & kPidMask;
    ProcStat stat;
    uint64_t start = readProcStat(0, &stat) ? (stat.startTime & 0xffffffffu) : 0;
    __atomic_store_n(&self.identity, (start << kStartTimeShift) | pid | (foreign ? kForeignBit : 0),
                     __ATOMIC_RELEASE);
}

bool ended(char state)
{
    return state == 'Z' || state == 'X';
}

} // namespace

uint64_t processLockIdentity(void)
{
    uint64_t identity = __atomic_load_n(&self.identity, __ATOMIC_ACQUIRE);
    if (identity == 0) {
        computeSelf();
        identity = __atomic_load_n(&self.identity, __ATOMIC_ACQUIRE);
    }
    return identity;
}

uint64_t processHolderRecord(void)
{
    uint64_t record = __atomic_load_n(&holderRecord, __ATOMIC_RELAXED);
    if (record == 0) {
        pthread_once(&forkHandlerOnce, registerForkHandler);
        record = static_cast<uint64_t>(getpid()) & kPidMask;
        __atomic_store_n(&holderRecord, record, __ATOMIC_RELAXED);
    }
    return record;
}

pid_t identityPid(uint64_t identity)
{
    return static_cast<pid_t>(identity & kPidMask);
}

bool processCertainlyGone(pid_t pid)
{
    if (pid <= 0)
        return true;
    processLockIdentity();
    if (__atomic_load_n(&self.killMatchesProc, __ATOMIC_RELAXED) && kill(pid, 0) != 0 &&
        errno == ESRCH)
        return true;
    ProcStat stat;
    return readProcStat(pid, &stat) && ended(stat.state);
}

bool lockHolderGone(uint64_t identity)
{
    processLockIdentity();
    if ((identity & kForeignBit) != 0 || __atomic_load_n(&self.foreign, __ATOMIC_RELAXED))
        return false;
    pid_t pid = identityPid(identity);
    if (pid <= 0)
        return false;
    if (__atomic_load_n(&self.killMatchesProc, __ATOMIC_RELAXED) && kill(pid, 0) != 0 &&
        errno == ESRCH)
        return true;
    ProcStat stat;
    if (!readProcStat(pid, &stat))
        return false;
    if (ended(stat.state))
        return true;
    uint64_t start = identity >> kStartTimeShift;
    return start != 0 && start != (stat.startTime & 0xffffffffu);
}
