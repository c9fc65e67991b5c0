/*
 * zv-init-service: the stand-in init service of one space, for tests and the
 * demo. Runs in the host's pid namespace beside the space's init process.
 * SIGTERM or SIGINT end it without touching that process; kill_init_process
 * ends the process, is answered SVC_DONE, and ends the service.
 */
#include "init_service.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <android/log.h>
#include <libnamespaces.h>
#include <settings.h>
#include <zvutil/zvutil.h>

namespace {

/* Larger than any record the library builds for a test; a longer datagram
 * arrives truncated and is refused as malformed. */
constexpr size_t kReceiveBufferSize = 1 << 20;
constexpr int kExitFailure = 1;
constexpr uid_t kRootId = 0;
constexpr uid_t kSystemId = 1000;

enum class Served { Continue, Ended };

bool isAllowedId(unsigned id)
{
    return id == kRootId || id == kSystemId;
}

int openStopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    /* Seen only through the descriptor, never between a check and a wait. */
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0)
        return -1;
    return signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

void announceReady(int readyFd)
{
    if (readyFd < 0)
        return;
    const char ready = 'R';
    while (write(readyFd, &ready, sizeof(ready)) < 0 && errno == EINTR) {
    }
    close(readyFd);
}

/* Root and the system user only; a refused sender gets no reply. */
bool admitSender(int recordFd, const zvsvc::Sender &who)
{
    if (who.known && isAllowedId(who.uid) && isAllowedId(who.gid))
        return true;
    int pid = who.known ? who.pid : -1;
    long uid = who.known ? static_cast<long>(who.uid) : -1;
    long gid = who.known ? static_cast<long>(who.gid) : -1;
    __android_log_print(ANDROID_LOG_ERROR, zvinit::kLogTag,
                        "refused record from pid=%d uid=%ld gid=%ld", pid, uid, gid);
    zvsvc::recordLine(recordFd, "refused pid=%d uid=%ld gid=%ld", pid, uid, gid);
    return false;
}

void reply(int socketFd, int recordFd, const zvsvc::Datagram &datagram, zvinit::Reply answer)
{
    int32_t value = answer.value;
    static const zvsvc::Regions kNoRegions;
    int32_t code = zvinit::recordCode(datagram);
    zvsvc::recordLine(recordFd, "reply pid=%d code=%d value=%d kind=%s", datagram.sender.pid, code,
                      value, answer.kind);
    zvsvc::sendReply(socketFd, datagram, code, {zvsvc::ReplyKind::Value, value}, kNoRegions);
}

Served serveDatagram(int socketFd, int recordFd, zvinit::CommandState *state,
                     const zvinit::Options &options, zvsvc::Datagram &datagram)
{
    if (!admitSender(recordFd, datagram.sender))
        return Served::Continue;
    xorMsg(reinterpret_cast<char *>(datagram.data), static_cast<int>(datagram.length),
           ZV_INIT_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    zvinit::Decision decision = zvinit::handleRecord(state, options, recordFd, datagram);
    if (decision.endInitProcess) {
        bool gone = zvinit::endInitProcess(options.initPid, recordFd);
        reply(socketFd, recordFd, datagram, {gone ? SVC_DONE : -1, "result"});
        return gone ? Served::Ended : Served::Continue;
    }
    /* Recorded before the replies go: whoever reads a reply finds its line. */
    if (decision.completedRecords > 0)
        zvsvc::recordLine(recordFd, "complete pid=%d code=%d records=%d", datagram.sender.pid,
                          zvinit::recordCode(datagram), decision.completedRecords);
    for (const zvinit::Reply &answer : decision.replies)
        reply(socketFd, recordFd, datagram, answer);
    return Served::Continue;
}

/* Serves until a stop signal (0), the end of the init process (0) or a
 * socket failure (-1). */
int serve(int socketFd, int signalFd, int recordFd, const zvinit::Options &options)
{
    static uint8_t buffer[kReceiveBufferSize];
    zvinit::CommandState state;
    pollfd watched[2] = {{socketFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (watched[1].revents != 0)
            return 0;
        if (watched[0].revents == 0)
            continue;
        zvsvc::Datagram datagram{};
        int received = zvsvc::receiveDatagram(socketFd, buffer, sizeof(buffer), &datagram);
        if (received < 0)
            return -1;
        if (received > 0 &&
            serveDatagram(socketFd, recordFd, &state, options, datagram) == Served::Ended)
            return 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    zvinit::Options options;
    if (zvinit::parseOptions(argc, argv, &options) != 0)
        return kExitFailure;
    int result = kExitFailure;
    int recordFd = -1;
    int socketFd = -1;
    int signalFd = openStopSignals();
    if (signalFd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, zvinit::kLogTag, "cannot watch signals: %s",
                            strerror(errno));
        return kExitFailure;
    }
    if (options.recordPath != nullptr) {
        recordFd = zvsvc::openRecord(options.recordPath);
        if (recordFd < 0)
            goto close_signals;
    }
    socketFd = zvsvc::openServiceSocket(options.socketPath);
    if (socketFd < 0)
        goto close_record;

    __android_log_print(ANDROID_LOG_INFO, zvinit::kLogTag,
                        "init service of space %d (init pid %d) listening on %s", options.user,
                        options.initPid, options.socketPath);
    announceReady(options.readyFd);
    if (serve(socketFd, signalFd, recordFd, options) == 0)
        result = 0;
    __android_log_print(ANDROID_LOG_INFO, zvinit::kLogTag, "init service of space %d stopping",
                        options.user);
    close(socketFd);
    unlink(options.socketPath);
close_record:
    if (recordFd >= 0)
        close(recordFd);
close_signals:
    close(signalFd);
    return result;
}
