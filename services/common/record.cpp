#include "stand_in.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

namespace zvsvc {
namespace {

constexpr mode_t kRecordMode = 0600;
constexpr size_t kRecordLineMax = 4096;

} // namespace

int openRecord(const char *path)
{
    if (path == nullptr)
        return -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kRecordMode);
    if (fd < 0)
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "cannot open the record %s: %s", path,
                            strerror(errno));
    return fd;
}

/* One write per line, so that a reader never sees half a record. */
void recordLine(int recordFd, const char *format, ...)
{
    if (recordFd < 0)
        return;
    char line[kRecordLineMax];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (length < 0)
        return;
    size_t size = static_cast<size_t>(length) < sizeof(line) - 1 ? static_cast<size_t>(length)
                                                                  : sizeof(line) - 2;
    line[size++] = '\n';
    ssize_t written;
    do {
        written = write(recordFd, line, size);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(size))
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "cannot append to the record");
}

} // namespace zvsvc
