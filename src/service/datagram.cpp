/* Datagram primitives shared by every channel. */
#include "service/channel.h"

#include "common/syscalls.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace {

constexpr long kBackoffStepNs = 1000000L; /* 1 ms */
constexpr unsigned kBackoffMaxSteps = 10;

} // namespace

bool waitForSocket(int sock, short events, unsigned *rounds, const ZvDeadline *deadline)
{
    struct pollfd p = {sock, events, 0};
    int ready;
    do {
        ready = poll(&p, 1, deadlineRemainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0 || deadlinePassed(deadline))
        return false;
    /* An unconnected datagram socket reports POLLOUT from its own buffer, not
     * the peer's full queue, so poll alone may return at once every time. */
    if (*rounds > 0) {
        unsigned steps = *rounds < kBackoffMaxSteps ? *rounds : kBackoffMaxSteps;
        struct timespec pause = {0, kBackoffStepNs * static_cast<long>(steps)};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    ++*rounds;
    return true;
}

int sendDatagram(int sock, const struct sockaddr_un *to, const void *bytes, size_t len,
                 const ZvDeadline *deadline)
{
    struct iovec iov = {const_cast<void *>(bytes), len};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = const_cast<struct sockaddr_un *>(to);
    msg.msg_namelen = sockaddrLength(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    unsigned rounds = 0;
    int flags = deadlineIsBounded(deadline) ? MSG_DONTWAIT : 0;
    for (;;) {
        if (ZV_RETRY_EINTR(sendmsg(sock, &msg, flags)) >= 0)
            return 0;
        if (!wouldBlock(errno))
            return -1;
        if (!waitForSocket(sock, POLLOUT, &rounds, deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}
