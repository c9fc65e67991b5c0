#include "zv_service_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bounded_wait.h"

namespace {

constexpr int kExecFailedStatus = 127;

/* false on timeout or when the daemon ended before it was ready. */
bool waitReady(int readyFd, int timeoutMs)
{
    long long deadline = zv_monotonic_ms() + timeoutMs;
    for (;;) {
        if (!zv_wait_readable(readyFd, deadline))
            return false;
        char byte = 0;
        ssize_t got = read(readyFd, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        return got == 1;
    }
}

[[noreturn]] void execDaemon(const std::vector<std::string> &arguments, int readyFd)
{
    int flags = fcntl(readyFd, F_GETFD);
    if (flags < 0 || fcntl(readyFd, F_SETFD, flags & ~FD_CLOEXEC) != 0)
        _exit(kExecFailedStatus);
    /* A daemon starts with no signal blocked, whatever its parent blocks. */
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(kExecFailedStatus);
}

void killAndReap(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

pid_t zv_launch_service(const std::vector<std::string> &arguments, int timeoutMs)
{
    if (arguments.empty()) {
        errno = EINVAL;
        return -1;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> withReady = arguments;
    withReady.push_back("--ready-fd");
    withReady.push_back(std::to_string(pipeFds[1]));
    pid_t pid = fork();
    if (pid == 0)
        execDaemon(withReady, pipeFds[1]);
    int forkError = errno;
    close(pipeFds[1]);
    bool ready = pid > 0 && waitReady(pipeFds[0], timeoutMs);
    close(pipeFds[0]);
    if (pid < 0) {
        errno = forkError;
        return -1;
    }
    if (!ready) {
        killAndReap(pid);
        errno = ETIMEDOUT;
        return -1;
    }
    return pid;
}
