#include "stand_in.h"

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zvsvc {

int openStopSignals(std::initializer_list<int> extra)
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    for (int signal : extra)
        sigaddset(&watched, signal);
    /* Blocked, so that they are only ever seen through the descriptor and
     * cannot slip in between a check and a wait. */
    if (sigprocmask(SIG_BLOCK, &watched, nullptr) != 0)
        return -1;
    return signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

void announceReady(int readyFd)
{
    if (readyFd < 0)
        return;
    const char ready = 'R';
    ssize_t written;
    do {
        written = write(readyFd, &ready, sizeof(ready));
    } while (written < 0 && errno == EINTR);
    close(readyFd);
}

} // namespace zvsvc
