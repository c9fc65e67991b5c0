/*
 * zv-init-service: the stand-in init service of one space, for tests and the
 * demo. Runs in the host's pid namespace beside the space's init process.
 * SIGTERM or SIGINT end it without touching that process; kill_init_process
 * ends the process, is answered SVC_DONE, and ends the service.
 */
#include "init_service.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>
#include <libnamespaces.h>
#include <settings.h>
#include <zvutil/zvutil.h>

namespace zvsvc {
const char kLogTag[] = "ZvInitService";
} // namespace zvsvc

namespace {

/* Larger than any record the library builds for a test; a longer datagram
 * arrives truncated and is refused as malformed. */
constexpr size_t kReceiveBufferSize = 1 << 20;
constexpr int kExitFailure = 1;

struct Service {
    int socketFd;
    int recordFd;
    const zvinit::Options &options;
    zvinit::CommandState state;
};

/* One "reply" line per copy sent; a silent answer is one "silent" line. */
void reply(const Service &service, const zvsvc::Datagram &datagram, zvinit::Reply answer)
{
    if (answer.copies == zvinit::Copies::Silent) {
        zvsvc::recordLine(service.recordFd, "silent pid=%d code=%d kind=%s", datagram.sender.pid,
                          zvinit::recordCode(datagram), answer.kind);
        return;
    }
    for (int copy = 0; copy < static_cast<int>(answer.copies); ++copy) {
        zvsvc::recordLine(service.recordFd, "reply pid=%d code=%d value=%d kind=%s",
                          datagram.sender.pid, zvinit::recordCode(datagram), answer.value,
                          answer.kind);
        zvsvc::replyValue(service.socketFd, datagram, answer.value);
    }
}

/* false once the init process is gone: the service's work is done. */
bool serveDatagram(void *context, zvsvc::Datagram &datagram)
{
    Service &service = *static_cast<Service *>(context);
    /* A refused sender gets no reply. */
    if (!zvsvc::admitSender(service.recordFd, datagram.sender))
        return true;
    xorMsg(reinterpret_cast<char *>(datagram.data), static_cast<int>(datagram.length),
           ZV_INIT_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    zvinit::Decision decision =
        zvinit::handleRecord(&service.state, service.options, service.recordFd, datagram);
    if (decision.endInitProcess) {
        bool gone = zvinit::endInitProcess(service.options.initPid, service.recordFd);
        reply(service, datagram, {gone ? SVC_DONE : -1, "result"});
        return !gone;
    }
    /* Recorded before the replies go: whoever reads a reply finds its line. */
    if (decision.completedRecords > 0)
        zvsvc::recordLine(service.recordFd, "complete pid=%d code=%d records=%d",
                          datagram.sender.pid, zvinit::recordCode(datagram),
                          decision.completedRecords);
    for (const zvinit::Reply &answer : decision.replies)
        reply(service, datagram, answer);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    zvinit::Options options;
    if (zvinit::parseOptions(argc, argv, &options) != 0)
        return kExitFailure;
    const zvsvc::DaemonOptions &daemon = options.daemon;
    int result = kExitFailure;
    int socketFd = -1;
    zvsvc::DaemonFiles files;
    if (zvsvc::openDaemonFiles(daemon, {}, &files) != 0)
        return kExitFailure;
    socketFd = zvsvc::openServiceSocket(daemon.socketPath);
    if (socketFd < 0)
        goto close_files;

    __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag,
                        "init service of space %d (init pid %d) listening on %s", options.user,
                        options.initPid, daemon.socketPath);
    zvsvc::announceReady(daemon.readyFd);
    {
        static uint8_t buffer[kReceiveBufferSize];
        Service service{socketFd, files.recordFd, options, {}};
        if (zvsvc::serveDatagrams(socketFd, files.signalFd, buffer, sizeof(buffer), serveDatagram,
                                  &service) == 0)
            result = 0;
    }
    __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag, "init service of space %d stopping",
                        options.user);
    close(socketFd);
    unlink(daemon.socketPath);
close_files:
    zvsvc::closeDaemonFiles(&files);
    return result;
}
