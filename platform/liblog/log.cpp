#include <android/log.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "format.h"

#include <atomic>
#include <new>

namespace {

constexpr const char *kLogFileEnv = "ZV_LOG_FILE";
constexpr const char *kLogLevelEnv = "ZV_LOG_LEVEL";
/* A line is at most this long, newline included; longer ones are cut. */
constexpr size_t kLineMax = 4096;
constexpr mode_t kLogFileMode = 0600;
constexpr char kPriorityLetters[] = "VDIWEFS"; /* ANDROID_LOG_VERBOSE .. SILENT */
constexpr int kStderrSink = -1;

/* The settings, read once per process (and again on zv_log_reload_settings).
 * Until the first read the minimum lets nothing through, so that the first
 * message takes the slow road and reads them. */
constexpr int kNotLoaded = ANDROID_LOG_SILENT + 1;
std::atomic<int> gMinimum{kNotLoaded};
std::atomic<int> gSink{kStderrSink};
pthread_mutex_t gLoadLock = PTHREAD_MUTEX_INITIALIZER;

/* The pid written in each line. It lies in a page that the kernel empties
 * in a child made by any kind of fork, so a child never writes its
 * parent's pid; where the kernel cannot do that, a fork handler clears it. */
struct PidCache {
    std::atomic<int> pid;
};
PidCache gFallbackPidCache{{0}};
std::atomic<PidCache *> gPidCache{nullptr};

void forgetPidInChild()
{
    gPidCache.load(std::memory_order_relaxed)->pid.store(0, std::memory_order_relaxed);
}

PidCache *makePidCache()
{
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *page = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED && madvise(page, pageSize, MADV_WIPEONFORK) == 0)
        return new (page) PidCache{{0}};
    if (page != MAP_FAILED)
        munmap(page, pageSize);
    pthread_atfork(nullptr, nullptr, forgetPidInChild);
    return &gFallbackPidCache;
}

int currentPid()
{
    PidCache *cache = gPidCache.load(std::memory_order_acquire);
    int pid = cache->pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int>(getpid());
        cache->pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

/* Priorities below verbose count as verbose, above fatal as fatal, so that
 * every message carries one of the six letters and S silences everything. */
int clampPriority(int prio)
{
    if (prio < ANDROID_LOG_VERBOSE)
        return ANDROID_LOG_VERBOSE;
    if (prio > ANDROID_LOG_FATAL)
        return ANDROID_LOG_FATAL;
    return prio;
}

/* The minimum priority from ZV_LOG_LEVEL; anything unreadable lets all
 * messages through. */
int readMinimumPriority()
{
    const char *level = getenv(kLogLevelEnv);
    if (level == nullptr || level[0] == '\0' || level[1] != '\0')
        return ANDROID_LOG_VERBOSE;
    if (level[0] >= '0' + ANDROID_LOG_VERBOSE && level[0] <= '0' + ANDROID_LOG_SILENT)
        return level[0] - '0';
    const char *letter = strchr(kPriorityLetters, toupper(static_cast<unsigned char>(level[0])));
    if (letter == nullptr || *letter == '\0')
        return ANDROID_LOG_VERBOSE;
    return ANDROID_LOG_VERBOSE + static_cast<int>(letter - kPriorityLetters);
}

/* The file named by ZV_LOG_FILE, or kStderrSink (with the error, when it
 * was named but cannot be opened). */
int openSink(int *error)
{
    *error = 0;
    const char *path = getenv(kLogFileEnv);
    if (path == nullptr || path[0] == '\0')
        return kStderrSink;
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        *error = -errno;
    return fd < 0 ? kStderrSink : fd;
}

/* Called with gLoadLock held. */
int loadSettingsLocked()
{
    if (gPidCache.load(std::memory_order_relaxed) == nullptr)
        gPidCache.store(makePidCache(), std::memory_order_release);
    int error;
    int sink = openSink(&error);
    int old = gSink.exchange(sink, std::memory_order_acq_rel);
    if (old != kStderrSink)
        close(old);
    gMinimum.store(readMinimumPriority(), std::memory_order_release);
    return error;
}

/* True when the message goes nowhere: the one test a dropped message pays
 * for, made before its arguments are touched. */
inline bool dropped(int prio)
{
    int minimum = gMinimum.load(std::memory_order_acquire);
    if (__builtin_expect(minimum == kNotLoaded, 0)) {
        pthread_mutex_lock(&gLoadLock);
        if (gMinimum.load(std::memory_order_acquire) == kNotLoaded)
            loadSettingsLocked();
        pthread_mutex_unlock(&gLoadLock);
        minimum = gMinimum.load(std::memory_order_acquire);
    }
    return clampPriority(prio) < minimum;
}

/* The buffer's name with the spaces around it, as each line begins. */
struct BufferName {
    const char *text;
    size_t length;
};

BufferName bufferName(int bufID)
{
    switch (bufID) {
    case LOG_ID_RADIO:
        return {"radio ", 6};
    case LOG_ID_EVENTS:
        return {"events ", 7};
    case LOG_ID_SYSTEM:
        return {"system ", 7};
    case LOG_ID_CRASH:
        return {"crash ", 6};
    default:
        return {"main ", 5};
    }
}

/* Keeps the record on one line: trailing line breaks are dropped and the
 * others become spaces. text[len] is a NUL; one inside the text (from a
 * %c of 0) only makes the search start again after it. */
size_t flattenLine(char *text, size_t len)
{
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        --len;
    text[len] = '\0';
    for (char *p = text + strcspn(text, "\r\n"); p < text + len; p += 1 + strcspn(p + 1, "\r\n")) {
        if (*p != '\0')
            *p = ' ';
    }
    return len;
}

int writeLine(const char *line, size_t len)
{
    int sink = gSink.load(std::memory_order_acquire);
    int fd = sink != kStderrSink ? sink : STDERR_FILENO;
    ssize_t written;
    do {
        written = write(fd, line, len);
    } while (written < 0 && errno == EINTR);
    return written < 0 ? -errno : static_cast<int>(written);
}

/* Appends as much of a NUL-terminated text as fits, in one pass. */
size_t appendText(char *line, size_t used, const char *text)
{
    size_t room = kLineMax - 1 - used;
    char *end = static_cast<char *>(memccpy(line + used, text, '\0', room));
    return end != nullptr ? static_cast<size_t>(end - line) - 1 : used + room;
}

/* The line "<buffer> <P> <pid> <tag>: <text>\n", in one write. */
__attribute__((format(printf, 4, 0))) int logLine(int bufID, int prio, const char *tag,
                                                 const char *fmt, va_list ap)
{
    prio = clampPriority(prio);
    char line[kLineMax];
    const BufferName buffer = bufferName(bufID);
    const char letter[2] = {kPriorityLetters[prio - ANDROID_LOG_VERBOSE], ' '};
    size_t used = 0;
    /* The prefix before the tag always fits. */
    zvlog::putBytes(line, kLineMax, &used, buffer.text, buffer.length);
    zvlog::putBytes(line, kLineMax, &used, letter, sizeof(letter));
    zvlog::putDecimal(line, kLineMax, &used, static_cast<unsigned>(currentPid()));
    zvlog::putBytes(line, kLineMax, &used, " ", 1);
    if (tag != nullptr)
        used = appendText(line, used, tag);
    zvlog::putBytes(line, kLineMax, &used, ": ", 2);
    if (fmt != nullptr) {
        const size_t room = kLineMax - used;
        long formatted = zvlog::formatCommon(line + used, room, fmt, ap);
        if (formatted < 0) {
            /* vsnprintf's NUL lands at most where the newline goes. */
            int full = vsnprintf(line + used, room, fmt, ap);
            formatted = full < 0 ? 0 : static_cast<long>(static_cast<size_t>(full) < room ? full : room - 1);
        }
        used += static_cast<size_t>(formatted);
    }
    used = flattenLine(line, used);
    line[used++] = '\n';
    return writeLine(line, used);
}

} // namespace

int zv_log_reload_settings(void)
{
    pthread_mutex_lock(&gLoadLock);
    int error = loadSettingsLocked();
    pthread_mutex_unlock(&gLoadLock);
    return error;
}

int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    if (dropped(prio))
        return 0;
    return logLine(LOG_ID_MAIN, prio, tag, fmt, ap);
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    if (dropped(prio))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int result = logLine(LOG_ID_MAIN, prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

int __android_log_buf_print(int bufID, int prio, const char *tag, const char *fmt, ...)
{
    if (dropped(prio))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int result = logLine(bufID, prio, tag, fmt, ap);
    va_end(ap);
    return result;
}
