/* The create role: create_namespace and the free request. */
#include "create_service.h"

#include <android/log.h>
#include <libnamespaces.h>
#include <settings.h>
#include <zvutil/zvutil.h>

namespace zvcreate {
namespace {

constexpr int32_t kFailure = -1;

CodeReply replyFor(int32_t code, const Options &options)
{
    /* The last --reply for a code wins. */
    for (auto it = options.replies.rbegin(); it != options.replies.rend(); ++it) {
        if (it->code == code)
            return *it;
    }
    return {code, CreateReply::Serve, 0};
}

/* 0 when the space exists and its slot is filled; nothing is left otherwise. */
int32_t createSpace(const Options &options, std::vector<Space> &spaces, int32_t user)
{
    Space space{};
    if (startSpace(options, user, &space) != 0)
        return kFailure;
    if (fillSlot(user, space.initPid) != 0) {
        releaseSpace(&space);
        return kFailure;
    }
    spaces.push_back(space);
    __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag, "space %d created, init pid %d", user,
                        space.initPid);
    return 0;
}

/* The oldest space of the user goes first. */
int32_t freeSpace(std::vector<Space> &spaces, int32_t user)
{
    for (auto it = spaces.begin(); it != spaces.end(); ++it) {
        if (it->user != user)
            continue;
        releaseSpace(&*it);
        spaces.erase(it);
        __android_log_print(ANDROID_LOG_INFO, zvsvc::kLogTag, "space %d released", user);
        return 0;
    }
    return kFailure;
}

} // namespace

void serveCreateRequest(int socketFd, int recordFd, zvsvc::Datagram &datagram,
                        const Options &options, std::vector<Space> &spaces)
{
    if (!zvsvc::admitSender(recordFd, datagram.sender))
        return;
    xorMsg(reinterpret_cast<char *>(datagram.data), static_cast<int>(datagram.length),
           ZV_INIT_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    const zvsvc::Sender &who = datagram.sender;
    int32_t code = zvsvc::wordAt(datagram, 0);
    if (datagram.truncated || datagram.length != sizeof(ServiceMsg)) {
        zvsvc::recordLine(recordFd, "malformed code=%d uid=%u gid=%u pid=%d len=%zu", code,
                          who.uid, who.gid, who.pid, datagram.length);
        zvsvc::replyValue(socketFd, datagram, kFailure);
        return;
    }
    int32_t user = zvsvc::wordAt(datagram, 2);
    zvsvc::recordLine(recordFd, "code=%d arg1=%d arg2=%d arg3=%d uid=%u gid=%u pid=%d len=%zu",
                      code, zvsvc::wordAt(datagram, 1), user, zvsvc::wordAt(datagram, 3), who.uid,
                      who.gid, who.pid, datagram.length);
    CodeReply choice = replyFor(code, options);
    if (choice.kind == CreateReply::Silent)
        return;
    int32_t answer = kFailure;
    if (code == ZV_REQ_CREATE_NAMESPACE) {
        if (choice.kind == CreateReply::Serve || choice.kind == CreateReply::AfterCreate)
            answer = createSpace(options, spaces, user);
        if (choice.kind == CreateReply::NoSlot)
            answer = 0;
    } else if (code == ZV_REQ_FREE_NAMESPACE) {
        answer = freeSpace(spaces, user);
    }
    if (choice.kind == CreateReply::Value || choice.kind == CreateReply::AfterCreate)
        answer = choice.value;
    if (choice.kind != CreateReply::None)
        zvsvc::replyValue(socketFd, datagram, answer);
}

} // namespace zvcreate
