/* The command-line half of recognising a space's init, shared by the
 * placement's init check and the lock identity's view of /proc. */
#include "common/space_init.h"

#include "common/syscalls.h"

#include <string.h>

namespace {

/* As much of the command line as isProcessName reads. */
constexpr size_t kCmdLineBytes = 256;

} // namespace

SpaceInitCheck checkSpaceInitCommand(int procDirFd)
{
    char text[kCmdLineBytes];
    ssize_t got = readBelow(procDirFd, "cmdline", text, sizeof(text));
    if (got < 0)
        return kSpaceInitUnreadable;
    size_t length = sizeof(ZV_SPACE_INIT_COMMAND) - 1;
    if (got == 0)
        return kNotSpaceInit;
    text[got - 1] = '\0';
    return static_cast<size_t>(got) >= length && memcmp(text, ZV_SPACE_INIT_COMMAND, length) == 0
               ? kIsSpaceInit
               : kNotSpaceInit;
}
