/* Forked helper processes for the multi-process tests; every wait bounded. */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zvtest {

constexpr int kChildTimeoutMs = 30000;

/* Starts fn in a child; its result (0..255) becomes the exit status. */
inline pid_t startChild(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn() & 0xff);
    return pid;
}

/* The child's exit status, or -1 when it died of a signal or had to be killed. */
inline int waitChild(pid_t pid, int timeoutMs = kChildTimeoutMs)
{
    if (pid < 0)
        return -1;
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

inline int runChild(const std::function<int()> &fn)
{
    return waitChild(startChild(fn));
}

} // namespace zvtest
