#include "stand_in.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <android/log.h>

namespace zvsvc {
namespace {

constexpr uid_t kRootId = 0;
constexpr uid_t kSystemId = 1000;

bool isAllowedId(unsigned id)
{
    return id == kRootId || id == kSystemId;
}

} // namespace

/* Only root and the system user may talk to a service; the library's own
 * check runs in the client and proves nothing here. */
bool admitSender(int recordFd, const Sender &who)
{
    if (who.known && isAllowedId(who.uid) && isAllowedId(who.gid))
        return true;
    int pid = who.known ? who.pid : -1;
    long uid = who.known ? static_cast<long>(who.uid) : -1;
    long gid = who.known ? static_cast<long>(who.gid) : -1;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "refused request from pid=%d uid=%ld gid=%ld",
                        pid, uid, gid);
    recordLine(recordFd, "refused pid=%d uid=%ld gid=%ld", pid, uid, gid);
    return false;
}

int32_t wordAt(const Datagram &datagram, size_t index)
{
    int32_t word = 0;
    size_t offset = index * sizeof(word);
    if (offset + sizeof(word) <= datagram.length)
        memcpy(&word, datagram.data + offset, sizeof(word));
    return word;
}

void replyValue(int socketFd, const Datagram &request, int32_t value)
{
    if (request.fromLength <= offsetof(sockaddr_un, sun_path)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "request from pid=%d has no return address",
                            request.sender.pid);
        return;
    }
    ssize_t sent;
    /* Never block on a client that does not read its replies. */
    do {
        sent = sendto(socketFd, &value, sizeof(value), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr *>(&request.from), request.fromLength);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "reply to pid=%d failed: %s",
                            request.sender.pid, strerror(errno));
}

} // namespace zvsvc
