/* Recognising a process by the beginning of its command line. */
#include "common/log.h"
#include "common/space_init.h"
#include "common/syscalls.h"

#include <libnamespaces.h>
#include <zvutil/zvutil.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kCmdLineBytes = 256;
constexpr int kInitPid = 1;

/* Computed once per process (and kept by children made by fork). */
uint8_t inNamespaceKnown = 0;
uint8_t inNamespaceResult = 0;

/* The command line of pid, its last byte made NUL, into *text (malloc'd,
 * released by the caller, or null for an empty text); the byte count. */
size_t readProcCmdLine(int pid, char **text)
{
    *text = nullptr;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    int fd = ZV_RETRY_EINTR(open(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        nsLogE("%s:%d Can not open %s - %s.", "readProcCmdLine", __LINE__, path, strerror(errno));
        return 0;
    }
    char *buffer = static_cast<char *>(grMalloc(kCmdLineBytes));
    if (buffer == nullptr) {
        nsLogE("%s:%d Out of memory.", "readProcCmdLine", __LINE__);
        close(fd);
        return 0;
    }
    ssize_t got = ZV_RETRY_EINTR(read(fd, buffer, kCmdLineBytes));
    if (got < 0) {
        nsLogE("%s:%d Can not read %s - %s.", "readProcCmdLine", __LINE__, path, strerror(errno));
        free(buffer);
        close(fd);
        return 0;
    }
    close(fd);
    if (got == 0) {
        free(buffer);
        return 0;
    }
    buffer[got - 1] = '\0';
    *text = buffer;
    return static_cast<size_t>(got);
}

} // namespace

bool isProcessName(int pid, const char *name)
{
    if (name == nullptr)
        return false;
    char *text = nullptr;
    size_t length = readProcCmdLine(pid, &text);
    size_t nameLength = strlen(name);
    bool answer = nameLength <= length && memcmp(text != nullptr ? text : "", name, nameLength) == 0;
    free(text);
    return answer;
}

bool inNamespace(void)
{
    if (inNamespaceKnown == 1)
        return inNamespaceResult != 0;
    inNamespaceResult = isProcessName(kInitPid, ZV_SPACE_INIT_COMMAND) ? 1 : 0;
    inNamespaceKnown = 1;
    return inNamespaceResult != 0;
}
