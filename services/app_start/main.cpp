/*
 * zv-app-start: the stand-in of the device's process that starts every app,
 * a small fork server for tests, scenarios and benchmarks. It reads one
 * request per line on standard input and reports on standard output, one
 * line per event:
 *
 *   start UID SEINFO PKG PROGRAM [ARG...]   an app placed as the library allows
 *   bare UID SEINFO PKG PROGRAM [ARG...]    the same fork and exec, no library
 *   stop PID                                SIGTERM to an app it started
 *   wait                                    until every app so far has ended
 *
 * SEINFO or PKG "-" stands for none. Reports: "ready ...", "started seq=N
 * pid=P ... us=T", "failed seq=N [pid=P] reason=WORD [errno=N]", "ended pid=P
 * exit=N|signal=N",
 * "idle" (after wait, and at the end of input, once every app has ended),
 * "fatal reason=..." (the server cannot go on). SIGTERM or SIGINT end it and
 * its apps. Options: --keep-root (apps run as root instead of their uid),
 * --ready-fd N (the launcher's ready byte once prepared).
 */
#include "app_start.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <libnamespaces.h>

#include "stand_in.h"

namespace zvsvc {
const char kLogTag[] = "ZvAppStart";
} // namespace zvsvc

namespace {

constexpr const char kUsage[] = "usage: zv-app-start [--keep-root] [--ready-fd N] < requests\n";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFatal = 3;
constexpr size_t kReadChunk = 4096;
/* How long apps get to end after SIGTERM when the server stops. */
constexpr int kStopTimeoutMs = 5000;
/* A uid of user 99, which is never placed: set_namespace for it prepares
 * the process (maps the shared region, initialises a blank one) and stops. */
constexpr int kPreparingUid = 99 * 100000;
constexpr int kAnyNamespace = 0;

struct Server {
    zvapp::ServerOptions options;
    int signalFd = -1;
    std::set<pid_t> apps;
    std::string pending; /* input not yet handled */
    bool inputEnded = false;
    bool waiting = false; /* a "wait" holds back the requests after it */
    bool stopping = false;
    int sequence = 0;
};

int parseOptions(int argc, char **argv, zvapp::ServerOptions *options)
{
    for (int i = 1; i < argc; ++i) {
        long fd = 0;
        if (strcmp(argv[i], "--keep-root") == 0) {
            options->keepRoot = true;
        } else if (strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc &&
                   zvsvc::parseInt(argv[i + 1], 0, INT32_MAX, &fd)) {
            options->readyFd = static_cast<int>(fd);
            ++i;
        } else {
            fputs(kUsage, stderr);
            return -1;
        }
    }
    return 0;
}

/* What every app inherits, prepared once as the device's preloading parent
 * does: the seinfo exception list (read once per process) and the shared
 * region with the service sockets. The inNamespace answer is not asked
 * here: it is kept for life and inherited, so every app would get the
 * server's. */
void prepare()
{
    char *label = strdup("default");
    free(label != nullptr ? getSeinfoForApp(label, "") : nullptr);
    set_namespace(kPreparingUid, kAnyNamespace, nullptr, nullptr);
    NamespaceData *data = getNamespaceData("zv-app-start", __LINE__);
    zvsvc::recordLine(zvapp::kReportFd, "ready pid=%d region=%s namespaces=%s", getpid(),
                      data != nullptr ? "yes" : "no",
                      data == nullptr ? "-" : isNamespacesEnabled() ? "on" : "off");
}

void reapApps(Server &server)
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        server.apps.erase(pid);
        if (WIFSIGNALED(status))
            zvsvc::recordLine(zvapp::kReportFd, "ended pid=%d signal=%d", pid, WTERMSIG(status));
        else
            zvsvc::recordLine(zvapp::kReportFd, "ended pid=%d exit=%d", pid, WEXITSTATUS(status));
    }
}

void start(Server &server, const zvapp::Request &request, int sequence)
{
    zvapp::Started started = zvapp::startApp(request, server.options);
    if (started.pid > 0)
        server.apps.insert(started.pid);
    if (started.failure != nullptr) {
        zvsvc::recordLine(zvapp::kReportFd, "failed seq=%d pid=%d reason=%s errno=%d", sequence,
                          started.pid, started.failure, started.error);
    } else {
        zvsvc::recordLine(zvapp::kReportFd,
                          "started seq=%d pid=%d kind=%s uid=%d pkg=%s seinfo=%s pid-ns=%s "
                          "mnt-ns=%s us=%lld",
                          sequence, started.pid,
                          request.kind == zvapp::Request::Kind::Start ? "start" : "bare",
                          request.uid, request.packageName ? request.packageName : "-",
                          request.seinfo ? request.seinfo : "-",
                          started.pidNamespaceJoined ? "space" : "root",
                          started.mountNamespaceJoined ? "space" : "root", started.micros);
    }
    /* Every later child would land in the space: nothing may start again. */
    if (started.fatal) {
        zvsvc::recordLine(zvapp::kReportFd, "fatal reason=unset_namespace");
        server.stopping = true;
    }
}

/* Only a pid this server started and has not reaped is signalled. */
void stop(Server &server, pid_t pid, int sequence)
{
    if (server.apps.count(pid) == 0 || kill(pid, SIGTERM) != 0)
        zvsvc::recordLine(zvapp::kReportFd, "failed seq=%d pid=%d reason=not-an-app", sequence,
                          pid);
}

void handleLine(Server &server, std::string line)
{
    zvapp::Request request;
    const char *complaint = nullptr;
    if (!zvapp::parseRequest(&line[0], &request, &complaint)) {
        zvsvc::recordLine(zvapp::kReportFd, "failed seq=%d reason=%s", ++server.sequence,
                          complaint);
        return;
    }
    switch (request.kind) {
    case zvapp::Request::Kind::Nothing:
        return;
    case zvapp::Request::Kind::Wait:
        server.waiting = true;
        return;
    case zvapp::Request::Kind::Stop:
        stop(server, request.target, ++server.sequence);
        return;
    default:
        start(server, request, ++server.sequence);
    }
}

/* Handles the complete lines of the input, up to a "wait". */
void handlePending(Server &server)
{
    for (;;) {
        if (server.stopping)
            return;
        if (server.waiting) {
            if (!server.apps.empty())
                return;
            server.waiting = false;
            zvsvc::recordLine(zvapp::kReportFd, "idle");
        }
        size_t end = server.pending.find('\n');
        if (end == std::string::npos) {
            if (!server.inputEnded || server.pending.empty())
                return;
            end = server.pending.size(); /* the last line without its newline */
        }
        std::string line = server.pending.substr(0, end);
        server.pending.erase(0, end < server.pending.size() ? end + 1 : end);
        handleLine(server, line);
    }
}

/* false at the end of the input. */
bool readInput(Server &server)
{
    char chunk[kReadChunk];
    ssize_t got = read(STDIN_FILENO, chunk, sizeof(chunk));
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    server.pending.append(chunk, static_cast<size_t>(got));
    return true;
}

/* 0 on a stop signal, 1 to go on. */
int handleSignals(Server &server)
{
    signalfd_siginfo info;
    while (read(server.signalFd, &info, sizeof(info)) == sizeof(info)) {
        if (info.ssi_signo == SIGCHLD)
            reapApps(server);
        else
            return 0;
    }
    return 1;
}

void endApps(Server &server)
{
    for (pid_t pid : server.apps)
        kill(pid, SIGTERM);
    for (int waited = 0; !server.apps.empty() && waited < kStopTimeoutMs; ++waited) {
        reapApps(server);
        if (!server.apps.empty())
            usleep(1000);
    }
    for (pid_t pid : server.apps)
        kill(pid, SIGKILL);
    while (!server.apps.empty()) {
        pid_t pid = *server.apps.begin();
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        server.apps.erase(pid);
    }
}

int serve(Server &server)
{
    for (;;) {
        handlePending(server);
        if (server.stopping)
            return kExitFatal;
        /* The end of input waits for the apps like a last "wait". */
        if (server.inputEnded && server.pending.empty() && !server.waiting &&
            server.apps.empty()) {
            zvsvc::recordLine(zvapp::kReportFd, "idle");
            return 0;
        }
        pollfd watched[2] = {{server.signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        /* While a wait holds the input back, only signals are watched. */
        nfds_t count = server.inputEnded || server.waiting ? 1 : 2;
        if (poll(watched, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return kExitFailure;
        }
        if (watched[0].revents != 0 && handleSignals(server) == 0)
            return 0;
        if (count == 2 && watched[1].revents != 0 && !readInput(server))
            server.inputEnded = true;
    }
}

} // namespace

int main(int argc, char **argv)
{
    Server server;
    if (parseOptions(argc, argv, &server.options) != 0)
        return kExitUsage;
    /* A reader that went away must not end the server halfway. */
    signal(SIGPIPE, SIG_IGN);
    server.signalFd = zvsvc::openStopSignals({SIGCHLD});
    if (server.signalFd < 0)
        return kExitFailure;
    prepare();
    zvsvc::announceReady(server.options.readyFd);
    int result = serve(server);
    endApps(server);
    close(server.signalFd);
    return result;
}
