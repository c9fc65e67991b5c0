#include "stand_in.h"

#include <errno.h>
#include <poll.h>

namespace zvsvc {

int serveDatagrams(int socketFd, int signalFd, uint8_t *buffer, size_t size,
                   DatagramHandler handle, void *context, IdleHandler idle)
{
    pollfd watched[2] = {{socketFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
        int timeoutMs = idle != nullptr ? idle(context) : -1;
        if (poll(watched, 2, timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (watched[1].revents != 0)
            return 0;
        if (watched[0].revents == 0)
            continue;
        Datagram datagram{};
        int received = receiveDatagram(socketFd, buffer, size, &datagram);
        if (received < 0)
            return -1;
        if (received > 0 && !handle(context, datagram))
            return 0;
    }
}

} // namespace zvsvc
