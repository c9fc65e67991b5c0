/*
 * zv-namespace-service: the stand-in namespace service for tests and the
 * demo. Runs as a plain process in the caller's sandbox; SIGTERM or SIGINT
 * end it and remove its socket.
 */
#include "service.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>
#include <libnamespaces.h>

namespace zvsvc {
const char kLogTag[] = "ZvNamespaceService";
} // namespace zvsvc

namespace {

/* Larger than any request; a longer datagram arrives truncated and is
 * answered as malformed. */
constexpr size_t kReceiveBufferSize = 65536;
constexpr int kExitFailure = 1;

struct Served {
    int socketFd;
    int recordFd;
    const zvsvc::Options &options;
    const zvsvc::Regions &regions;
    zvsvc::NetNamespacesSwitch netNamespaces;
};

bool serveOne(void *context, zvsvc::Datagram &datagram)
{
    Served &served = *static_cast<Served *>(context);
    int32_t code = zvsvc::serveNamespaceRequest(served.socketFd, served.recordFd, datagram,
                                                served.options, served.regions);
    /* No client can initialise the region before it has its descriptor. */
    if (code == ZV_REQ_NAMESPACE_DATA_FD && served.options.enableNetNamespaces)
        served.netNamespaces.armed = true;
    return true;
}

int watchRegion(void *context)
{
    Served &served = *static_cast<Served *>(context);
    return zvsvc::watchNetNamespaces(&served.netNamespaces, served.regions, served.recordFd);
}

/* Serves until a stop signal arrives; 0 then, -1 on a socket failure. */
int serve(int socketFd, int signalFd, int recordFd, const zvsvc::Options &options,
          const zvsvc::Regions &regions)
{
    static uint8_t buffer[kReceiveBufferSize];
    Served served{socketFd, recordFd, options, regions, {}};
    return zvsvc::serveDatagrams(socketFd, signalFd, buffer, sizeof(buffer), serveOne, &served,
                                 watchRegion);
}

} // namespace

int main(int argc, char **argv)
{
    zvsvc::Options options;
    if (zvsvc::parseOptions(argc, argv, &options) != 0)
        return kExitFailure;

    int result = kExitFailure;
    int socketFd = -1;
    zvsvc::Regions regions;
    zvsvc::DaemonFiles files;
    if (zvsvc::openDaemonFiles(options.daemon, {}, &files) != 0)
        return kExitFailure;
    if (zvsvc::createRegions(&regions, options.enableNetNamespaces) != 0)
        goto close_files;
    socketFd = zvsvc::openServiceSocket(options.daemon.socketPath);
    if (socketFd < 0)
        goto close_regions;

    __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag, "namespace service listening on %s",
                        options.daemon.socketPath);
    zvsvc::announceReady(options.daemon.readyFd);
    if (serve(socketFd, files.signalFd, files.recordFd, options, regions) == 0)
        result = 0;
    __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag, "namespace service stopping");

    close(socketFd);
    unlink(options.daemon.socketPath);
close_regions:
    zvsvc::closeRegions(&regions);
close_files:
    zvsvc::closeDaemonFiles(&files);
    return result;
}
