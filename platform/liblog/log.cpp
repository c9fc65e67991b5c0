#include <android/log.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr const char *kLogFileEnv = "ZV_LOG_FILE";
constexpr const char *kLogLevelEnv = "ZV_LOG_LEVEL";
/* A line is at most this long, newline included; longer ones are cut. */
constexpr size_t kLineMax = 4096;
constexpr mode_t kLogFileMode = 0600;
constexpr char kPriorityLetters[] = "VDIWEFS"; /* ANDROID_LOG_VERBOSE .. SILENT */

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
 * messages through. Read on every call so that a changed setting applies. */
int minimumPriority()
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

const char *bufferName(int bufID)
{
    switch (bufID) {
    case LOG_ID_RADIO:
        return "radio";
    case LOG_ID_EVENTS:
        return "events";
    case LOG_ID_SYSTEM:
        return "system";
    case LOG_ID_CRASH:
        return "crash";
    default:
        return "main";
    }
}

/* Keeps the record on one line: trailing line breaks are dropped and the
 * others become spaces. */
size_t flattenLine(char *text, size_t len)
{
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        --len;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\n' || text[i] == '\r')
            text[i] = ' ';
    }
    return len;
}

/* The sink is opened for every message so that a changed ZV_LOG_FILE, a
 * fork or a replaced file never sends a line to a stale descriptor. */
int openSink()
{
    const char *path = getenv(kLogFileEnv);
    if (path == nullptr || path[0] == '\0')
        return -1;
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int writeLine(const char *line, size_t len)
{
    int sink = openSink();
    int fd = sink >= 0 ? sink : STDERR_FILENO;
    ssize_t written;
    do {
        written = write(fd, line, len);
    } while (written < 0 && errno == EINTR);
    int result = written < 0 ? -errno : static_cast<int>(written);
    if (sink >= 0)
        close(sink);
    return result;
}

/* What snprintf put into room bytes: its NUL is where the newline goes. */
size_t cut(int formatted, size_t room)
{
    if (formatted <= 0 || room == 0)
        return 0;
    return static_cast<size_t>(formatted) < room ? static_cast<size_t>(formatted) : room - 1;
}

__attribute__((format(printf, 4, 0))) int logLine(int bufID, int prio, const char *tag,
                                                 const char *fmt, va_list ap)
{
    prio = clampPriority(prio);
    if (prio < minimumPriority())
        return 0;

    char line[kLineMax];
    const size_t room = sizeof(line);
    size_t used = cut(snprintf(line, room, "%s %c %d %s: ", bufferName(bufID),
                               kPriorityLetters[prio - ANDROID_LOG_VERBOSE],
                               static_cast<int>(getpid()), tag != nullptr ? tag : ""),
                      room);
    if (fmt != nullptr)
        used += cut(vsnprintf(line + used, room - used, fmt, ap), room - used);
    used = flattenLine(line, used);
    line[used++] = '\n';
    return writeLine(line, used);
}

} // namespace

int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    return logLine(LOG_ID_MAIN, prio, tag, fmt, ap);
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int result = logLine(LOG_ID_MAIN, prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

int __android_log_buf_print(int bufID, int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int result = logLine(bufID, prio, tag, fmt, ap);
    va_end(ap);
    return result;
}
