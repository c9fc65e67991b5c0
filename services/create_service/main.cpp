/*
 * zv-create-service: the stand-in create service for tests and the demo.
 * Runs as a plain process in the caller's sandbox; SIGTERM or SIGINT end
 * it, its spaces and its socket. Its socket may be made to appear late
 * (after a delay, or on SIGUSR1), as the device's does.
 */
#include "create_service.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <android/log.h>

namespace zvsvc {
const char kLogTag[] = "ZvCreateService";
} // namespace zvsvc

namespace {

constexpr size_t kReceiveBufferSize = 4096;
constexpr int kExitFailure = 1;

long long nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void reapChildren(std::vector<zvcreate::Space> &spaces)
{
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
        zvcreate::noteReaped(spaces, pid);
}

struct Loop {
    const zvcreate::Options &options;
    int signalFd;
    int recordFd;
    int socketFd;
    long long bindAtMs; /* -1: bound, or waiting for SIGUSR1 */
    std::vector<zvcreate::Space> spaces;
};

int bindNow(Loop &loop)
{
    loop.bindAtMs = -1;
    loop.socketFd = zvsvc::openServiceSocket(loop.options.daemon.socketPath);
    if (loop.socketFd < 0)
        return -1;
    __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag, "create service listening on %s",
                        loop.options.daemon.socketPath);
    return 0;
}

/* 1 to go on, 0 to stop, -1 on failure. */
int handleSignals(Loop &loop)
{
    signalfd_siginfo info;
    while (read(loop.signalFd, &info, sizeof(info)) == sizeof(info)) {
        if (info.ssi_signo == SIGCHLD)
            reapChildren(loop.spaces);
        else if (info.ssi_signo == SIGUSR1 && loop.socketFd < 0 && loop.options.bindOnSignal)
            return bindNow(loop) == 0 ? 1 : -1;
        else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT)
            return 0;
    }
    return 1;
}

int serve(Loop &loop)
{
    static uint8_t buffer[kReceiveBufferSize];
    for (;;) {
        int timeout = -1;
        if (loop.bindAtMs >= 0) {
            long long left = loop.bindAtMs - nowMs();
            if (left <= 0 && bindNow(loop) != 0)
                return -1;
            timeout = left > 0 ? static_cast<int>(left) : -1;
        }
        pollfd watched[2] = {{loop.signalFd, POLLIN, 0}, {loop.socketFd, POLLIN, 0}};
        nfds_t count = loop.socketFd >= 0 ? 2 : 1;
        if (poll(watched, count, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (watched[0].revents != 0) {
            int go = handleSignals(loop);
            if (go <= 0)
                return go;
        }
        if (count < 2 || watched[1].revents == 0)
            continue;
        zvsvc::Datagram datagram{};
        int received = zvsvc::receiveDatagram(loop.socketFd, buffer, sizeof(buffer), &datagram);
        if (received < 0)
            return -1;
        if (received > 0)
            zvcreate::serveCreateRequest(loop.socketFd, loop.recordFd, datagram, loop.options,
                                         loop.spaces);
    }
}

} // namespace

int main(int argc, char **argv)
{
    zvcreate::Options options;
    if (zvcreate::parseOptions(argc, argv, &options) != 0)
        return kExitFailure;
    zvsvc::DaemonFiles files;
    if (zvsvc::openDaemonFiles(options.daemon, {SIGCHLD, SIGUSR1}, &files) != 0)
        return kExitFailure;
    Loop loop{options, files.signalFd, files.recordFd, -1, -1, {}};
    int result = kExitFailure;
    zvcreate::shareDataMounts();
    if (options.bindDelayMs > 0)
        loop.bindAtMs = nowMs() + options.bindDelayMs;
    else if (!options.bindOnSignal && bindNow(loop) != 0)
        goto close_files;
    /* With a late socket, ready means started: the socket follows. */
    zvsvc::announceReady(options.daemon.readyFd);
    if (serve(loop) == 0)
        result = 0;
    __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag, "create service stopping");
    for (zvcreate::Space &space : loop.spaces)
        zvcreate::releaseSpace(&space);
    if (loop.socketFd >= 0) {
        close(loop.socketFd);
        unlink(options.daemon.socketPath);
    }
close_files:
    zvsvc::closeDaemonFiles(&files);
    return result;
}
