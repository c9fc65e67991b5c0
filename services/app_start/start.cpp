/*
 * Starting one app. Joining a pid namespace moves only the children forked
 * afterwards, and once a process is in a space's mount namespace it sees the
 * space's /proc, where the root namespace's pids do not resolve: so the pid
 * namespace is always joined first, by the server, and the mount namespace
 * last, by the child.
 */
#include "app_start.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <libnamespaces.h>

namespace zvapp {
namespace {

constexpr int kPidNamespace = 0;
constexpr int kMountNamespace = 1;
/* A child that has not reached its exec by then is taken for hung. */
constexpr int kExecTimeoutMs = 10000;
constexpr int kExecFailedStatus = 127;
constexpr const char kNullDevice[] = "/dev/null";

/* What the child tells the server through the close-on-exec pipe before
 * its exec; the end of the pipe then says that the exec happened. */
enum ChildNote : char {
    kMountJoined = 'M',
    kMountNotJoined = 'R',
    kIdsFailed = 'I',
    kExecFailed = 'E',
};

long long nowMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void writeNote(int fd, char note, int error)
{
    char bytes[1 + sizeof(error)];
    bytes[0] = note;
    memcpy(bytes + 1, &error, sizeof(error));
    ssize_t ignored = write(fd, bytes, sizeof(bytes));
    (void)ignored;
}

/* An app's user and group are its uid, as on the device; capabilities go
 * with root. */
bool becomeApp(int uid)
{
    gid_t gid = static_cast<gid_t>(uid);
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) == 0;
}

/* The app's standard input is not the server's request stream. */
void detachInput()
{
    int fd = open(kNullDevice, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
}

[[noreturn]] void runApp(const Request &request, const char *seinfo,
                         const ServerOptions &options, int noteFd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    bool joined = request.kind == Request::Kind::Start &&
                  set_namespace(request.uid, kMountNamespace, seinfo, request.packageName);
    if (!options.keepRoot && !becomeApp(request.uid)) {
        writeNote(noteFd, kIdsFailed, errno);
        _exit(kExecFailedStatus);
    }
    detachInput();
    writeNote(noteFd, joined ? kMountJoined : kMountNotJoined, 0);
    execv(request.argv[0], request.argv.data());
    writeNote(noteFd, kExecFailed, errno);
    _exit(kExecFailedStatus);
}

/* Reads the child's notes until the pipe ends (the exec) or the bound. */
void awaitExec(int noteFd, pid_t child, Started *started)
{
    char note[1 + sizeof(int)];
    size_t got = 0;
    long long deadline = nowMicros() + kExecTimeoutMs * 1000LL;
    for (;;) {
        int leftMs = static_cast<int>((deadline - nowMicros()) / 1000);
        pollfd watched{noteFd, POLLIN, 0};
        int ready = leftMs > 0 ? poll(&watched, 1, leftMs) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            kill(child, SIGKILL);
            started->failure = "no-exec";
            return;
        }
        ssize_t n = read(noteFd, note + got, sizeof(note) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got < sizeof(note))
            continue;
        if (note[0] == kMountJoined || note[0] == kMountNotJoined) {
            started->mountNamespaceJoined = note[0] == kMountJoined;
        } else {
            started->failure = note[0] == kIdsFailed ? "ids" : "exec";
            memcpy(&started->error, note + 1, sizeof(started->error));
        }
        got = 0;
    }
    if (got != 0 && started->failure == nullptr)
        started->failure = "exec";
}

} // namespace

Started startApp(const Request &request, const ServerOptions &options)
{
    Started started;
    long long begin = nowMicros();
    bool placed = request.kind == Request::Kind::Start;
    /* Listed packages get the label "default", as on the device. */
    char *seinfo = nullptr;
    if (placed && request.seinfo != nullptr) {
        char *copy = strdup(request.seinfo);
        seinfo = copy != nullptr ? getSeinfoForApp(copy, request.packageName) : nullptr;
    }
    if (placed)
        started.pidNamespaceJoined =
            set_namespace(request.uid, kPidNamespace, seinfo, request.packageName);
    int notes[2];
    if (pipe2(notes, O_CLOEXEC) != 0) {
        started.failure = "pipe";
        started.error = errno;
    } else {
        started.pid = fork();
        if (started.pid == 0)
            runApp(request, seinfo, options, notes[1]);
        if (started.pid < 0)
            started.error = errno;
        close(notes[1]);
    }
    /* Back at once: the next app may belong to another space or none. */
    if (started.pidNamespaceJoined && !unset_namespace(getpid(), kPidNamespace))
        started.fatal = true;
    free(seinfo);
    if (started.failure != nullptr)
        return started;
    if (started.pid < 0) {
        started.failure = "fork";
        close(notes[0]);
        return started;
    }
    awaitExec(notes[0], started.pid, &started);
    close(notes[0]);
    started.micros = nowMicros() - begin;
    return started;
}

} // namespace zvapp
