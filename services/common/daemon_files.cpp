#include "stand_in.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

namespace zvsvc {

int openDaemonFiles(const DaemonOptions &daemon, std::initializer_list<int> extra,
                    DaemonFiles *files)
{
    files->signalFd = openStopSignals(extra);
    if (files->signalFd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "cannot watch signals: %s",
                            strerror(errno));
        return -1;
    }
    files->recordFd = -1;
    if (daemon.recordPath != nullptr) {
        files->recordFd = openRecord(daemon.recordPath);
        if (files->recordFd < 0) {
            close(files->signalFd);
            files->signalFd = -1;
            return -1;
        }
    }
    return 0;
}

void closeDaemonFiles(DaemonFiles *files)
{
    if (files->recordFd >= 0)
        close(files->recordFd);
    if (files->signalFd >= 0)
        close(files->signalFd);
    files->recordFd = -1;
    files->signalFd = -1;
}

} // namespace zvsvc
