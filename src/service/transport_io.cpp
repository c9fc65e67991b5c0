#include "service/transport_io.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace {

constexpr long kBackoffStepNs = 1000000L; /* 1 ms */
constexpr unsigned kBackoffMaxSteps = 10;

} // namespace

unsigned sockaddrLength(const struct sockaddr_un *addr)
{
    return static_cast<unsigned>(offsetof(struct sockaddr_un, sun_path) +
                                 strnlen(addr->sun_path, sizeof(addr->sun_path)) + 1);
}

void waitForSocket(int sock, short events, unsigned *rounds)
{
    struct pollfd p = {sock, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    /* An unconnected datagram socket reports POLLOUT from its own buffer, not
     * the peer's full queue, so poll alone may return at once every time. */
    if (*rounds > 0) {
        unsigned steps = *rounds < kBackoffMaxSteps ? *rounds : kBackoffMaxSteps;
        struct timespec pause = {0, kBackoffStepNs * static_cast<long>(steps)};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    ++*rounds;
}

int sendDatagram(int sock, const struct sockaddr_un *to, const void *bytes, size_t len)
{
    struct iovec iov = {const_cast<void *>(bytes), len};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = const_cast<struct sockaddr_un *>(to);
    msg.msg_namelen = sockaddrLength(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    unsigned rounds = 0;
    for (;;) {
        if (sendmsg(sock, &msg, 0) >= 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        waitForSocket(sock, POLLOUT, &rounds);
    }
}
