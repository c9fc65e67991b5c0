/*
 * zv-namespace-init: pid 1 of a space's pid namespace. The create service
 * starts it with argv[0] "/system/bin/namespaceInit", which is what
 * processes inside a space recognise their init by. It keeps the space's
 * mount namespace from propagating back to the host, reaps the orphans that
 * the pid namespace hands it, and ends on SIGTERM or SIGINT (pid 1 of a
 * namespace gets only the signals it handles) or on SIGKILL.
 *
 * With "--ready-fd N" it writes one byte to N once its mounts are private.
 */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stand_in.h"

namespace {

constexpr char kReadyOption[] = "--ready-fd";
constexpr int kExitFailure = 1;

int readyDescriptor(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], kReadyOption) == 0)
            return atoi(argv[i + 1]);
    }
    return -1;
}

void reapChildren()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &watched, nullptr) != 0)
        return kExitFailure;
    /* Mounts made inside the space stay inside it. */
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return kExitFailure;
    zvsvc::announceReady(readyDescriptor(argc, argv));
    for (;;) {
        int signal = sigwaitinfo(&watched, nullptr);
        if (signal == SIGCHLD)
            reapChildren();
        else if (signal == SIGTERM || signal == SIGINT)
            return 0;
    }
}
