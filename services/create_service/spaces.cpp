/*
 * Starting and ending spaces: the init process in new pid and mount
 * namespaces, and the space's init service in the host's.
 */
#include "create_service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <android/log.h>
#include <zv_service_launcher.h>

namespace zvcreate {
namespace {

constexpr int kReadyTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kExecFailedStatus = 127;

[[noreturn]] void execInit(const Options &options, int readyFd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int flags = fcntl(readyFd, F_GETFD);
    if (flags < 0 || fcntl(readyFd, F_SETFD, flags & ~FD_CLOEXEC) != 0)
        _exit(kExecFailedStatus);
    std::string ready = std::to_string(readyFd);
    char *ownProc = options.hostProc ? nullptr : const_cast<char *>(zvsvc::kOwnProcOption);
    char *argv[] = {const_cast<char *>(kNamespaceInitName), const_cast<char *>("--ready-fd"),
                    &ready[0], ownProc, nullptr};
    execv(options.initProgram.c_str(), argv);
    _exit(kExecFailedStatus);
}

bool readReady(int fd)
{
    pollfd watched{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, kReadyTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    char byte = 0;
    return ready == 1 && read(fd, &byte, 1) == 1;
}

/* New pid and mount namespaces at once: the child is pid 1 of its space.
 * A plain clone without a new stack behaves as fork here. */
pid_t startInit(const Options &options)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    long pid = syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr,
                       nullptr, nullptr);
    if (pid == 0)
        execInit(options, pipeFds[1]);
    int cloneError = errno;
    close(pipeFds[1]);
    bool ready = pid > 0 && readReady(pipeFds[0]);
    close(pipeFds[0]);
    if (pid < 0) {
        __android_log_print(ANDROID_LOG_ERROR, zvsvc::kLogTag, "cannot clone the init: %s",
                            strerror(cloneError));
        return -1;
    }
    if (!ready) {
        __android_log_print(ANDROID_LOG_ERROR, zvsvc::kLogTag, "init %ld did not start", pid);
        kill(static_cast<pid_t>(pid), SIGKILL);
        waitpid(static_cast<pid_t>(pid), nullptr, 0);
        return -1;
    }
    return static_cast<pid_t>(pid);
}

pid_t startInitService(const Options &options, int32_t user, pid_t initPid)
{
    std::vector<std::string> arguments = {
        options.initServiceProgram, "--socket",  kInitServiceBasePath + std::to_string(user),
        "--user",                   std::to_string(user), "--init-pid", std::to_string(initPid)};
    if (options.initRecordPath != nullptr) {
        arguments.push_back("--record");
        arguments.push_back(options.initRecordPath);
    }
    pid_t pid = zv_launch_service(arguments, kReadyTimeoutMs);
    if (pid < 0)
        __android_log_print(ANDROID_LOG_ERROR, zvsvc::kLogTag,
                            "init service for user %d did not start: %s", user, strerror(errno));
    return pid;
}

/* Waits for our child pid, at most timeoutMs; true when it was reaped. */
bool reapWithin(pid_t pid, int timeoutMs)
{
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        pollfd watched{pidFd, POLLIN, 0};
        while (poll(&watched, 1, timeoutMs) < 0 && errno == EINTR) {
        }
        close(pidFd);
    }
    pid_t reaped;
    do {
        reaped = waitpid(pid, nullptr, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    return reaped == pid || (reaped < 0 && errno == ECHILD);
}

void stopChild(pid_t *pid, int signal)
{
    if (*pid <= 0)
        return;
    kill(*pid, signal);
    if (!reapWithin(*pid, kStopTimeoutMs)) {
        kill(*pid, SIGKILL);
        while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    *pid = 0;
}

} // namespace

int startSpace(const Options &options, int32_t user, Space *space)
{
    space->user = user;
    space->initServicePid = 0;
    space->initPid = startInit(options);
    if (space->initPid < 0) {
        space->initPid = 0;
        return -1;
    }
    /* Without the program (it is built elsewhere) the space has no init
     * service: kill requests then fail and the release ends the init. */
    if (access(options.initServiceProgram.c_str(), X_OK) != 0)
        return 0;
    pid_t service = startInitService(options, user, space->initPid);
    if (service < 0) {
        releaseSpace(space);
        return -1;
    }
    space->initServicePid = service;
    return 0;
}

void releaseSpace(Space *space)
{
    /* The init service first, so that it never signals a reaped pid. */
    stopChild(&space->initServicePid, SIGTERM);
    stopChild(&space->initPid, SIGKILL);
}

void noteReaped(std::vector<Space> &spaces, pid_t pid)
{
    for (Space &space : spaces) {
        if (space.initPid == pid)
            space.initPid = 0;
        if (space.initServicePid == pid)
            space.initServicePid = 0;
    }
}

} // namespace zvcreate
