/*
 * zv-namespace-init: pid 1 of a space's pid namespace, started by the create
 * service in new pid and mount namespaces with argv[0]
 * "/system/bin/namespaceInit", which is what processes inside a space
 * recognise their init by. It makes the space's mounts slaves of the root
 * namespace's (what the root namespace shares, /data at least, keeps
 * arriving; nothing propagates back), mounts the space's own /proc, reaps
 * the orphans that the pid namespace hands it, and ends on SIGTERM or SIGINT
 * (pid 1 of a namespace gets only the signals it handles) or on SIGKILL.
 *
 * "--own-proc" (which the create service gives unless told --host-proc)
 * mounts the space's /proc; without it the space sees the /proc it was
 * started with. With "--ready-fd N" it writes one byte to N once its mounts
 * are set up.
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
constexpr char kProcDir[] = "/proc";
constexpr pid_t kNamespaceInitPid = 1;
constexpr unsigned long kProcMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
constexpr int kExitFailure = 1;

int readyDescriptor(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], kReadyOption) == 0)
            return atoi(argv[i + 1]);
    }
    return -1;
}

bool hasFlag(int argc, char **argv, const char *flag)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], flag) == 0)
            return true;
    }
    return false;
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
    /* Before anything is mounted here: a slave receives its master's mounts
     * and never sends its own, so mounts made inside the space stay inside
     * it (a private mount stays private). */
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return kExitFailure;
    /* A /proc of the space's pid namespace: ps lists the space's processes
     * and pid 1 is this process. Only pid 1 of a new pid namespace may do
     * this; elsewhere it would hide the pids the caller knows. */
    if (hasFlag(argc, argv, zvsvc::kOwnProcOption) &&
        (getpid() != kNamespaceInitPid ||
         mount("proc", kProcDir, "proc", kProcMountFlags, nullptr) != 0))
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
