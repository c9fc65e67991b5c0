#include "init_service.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <android/log.h>

namespace zvinit {
namespace {

/* How long the killed process may take to go. */
constexpr int kGoneTimeoutMs = 10000;

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

} // namespace

bool endInitProcess(pid_t pid, int recordFd)
{
    /* Through a pidfd: the signal cannot reach a process that took the pid
     * over meanwhile, and readiness tells when it has gone (a zombie counts). */
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        bool gone = errno == ESRCH;
        zvsvc::recordLine(recordFd, "%s pid=%d", gone ? "gone" : "kill-failed", pid);
        if (!gone)
            __android_log_print(ANDROID_LOG_ERROR, zvsvc::kLogTag, "cannot open pid %d: %s", pid,
                                strerror(errno));
        return gone;
    }
    bool gone = false;
    if (pidfdSendSignal(pidfd, SIGKILL) == 0 || errno == ESRCH) {
        pollfd watched{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&watched, 1, kGoneTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        gone = ready == 1;
    }
    if (!gone)
        __android_log_print(ANDROID_LOG_ERROR, zvsvc::kLogTag, "init process %d did not end: %s", pid,
                            strerror(errno));
    zvsvc::recordLine(recordFd, "%s pid=%d", gone ? "killed" : "kill-failed", pid);
    close(pidfd);
    return gone;
}

} // namespace zvinit
