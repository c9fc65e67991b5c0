/*
 * A child that takes something shared and then waits to be killed, and the
 * clock the recovery tests read: every wait bounded.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

namespace zvtest {

constexpr int kHolderReadyTimeoutMs = 10000;

inline long long monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* Forks a child that runs take(); when it returns true the child tells the
 * parent and sleeps until it is killed. Returns the pid once the child holds
 * what it took, or -1 (the child is then killed and reaped). */
inline pid_t startHolder(const std::function<bool()> &take)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (!take())
            _exit(1);
        char c = 'h';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    struct pollfd p = {ready[0], POLLIN, 0};
    bool held = pid > 0 && poll(&p, 1, kHolderReadyTimeoutMs) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return held ? pid : -1;
}

/* SIGKILLs a child of this process; reaps it unless asked to leave a
 * zombie. */
inline void killHolder(pid_t pid, bool reap = true)
{
    if (pid <= 1)
        return;
    kill(pid, SIGKILL);
    if (reap) {
        waitpid(pid, nullptr, 0);
    } else {
        siginfo_t info;
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
}

} // namespace zvtest
