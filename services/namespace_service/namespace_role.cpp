/*
 * The namespace role: hands out the shared regions and answers the
 * namespace-service requests and the storage helper requests.
 */
#include "service.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include <android/log.h>
#include <libnamespaces.h>
#include <settings.h>
#include <zvutil/zvutil.h>

namespace zvsvc {
namespace {

constexpr size_t kMinRequestLength = 8;
constexpr size_t kHelperOverhead = 16; /* code, length, 8 zero bytes */
constexpr size_t kRecordTextMax = 512;
/* The mount request's text is "<user> <sig> <sig> <auth data>": everything
 * after the third field is authentication data and never leaves memory. */
constexpr int kMountVisibleFields = 3;

constexpr CodeReply kDefaultReplies[] = {
    {ZV_REQ_NAMESPACE_DATA_FD, {ReplyKind::RegionFd, SVC_FD_FOLLOWS}},
    {ZV_REQ_PID_TABLE_FD, {ReplyKind::RegionFd, SVC_FD_FOLLOWS}},
    {ZV_REQ_SEND_PID, {ReplyKind::PidAnswer, 0}},
    {ZV_REQ_MNTBNDNET_UID, {ReplyKind::Value, 0}},
    {ZV_REQ_UMNTNET_UID, {ReplyKind::Value, 0}},
    {ZV_REQ_NETNS_CONNECT_SETUP, {ReplyKind::Value, 0}},
    {ZV_REQ_CHANGE_VETH_NET, {ReplyKind::Value, 0}},
    {ZV_HELPER_MOUNT_REMOVABLE, {ReplyKind::Value, SVC_DONE}},
    {ZV_HELPER_UNMOUNT_REMOVABLE, {ReplyKind::Value, SVC_DONE}},
    {ZV_HELPER_WIPE_REMOVABLE, {ReplyKind::Value, SVC_DONE}},
};
constexpr ReplyChoice kUnknownReply = {ReplyKind::Value, -1};
constexpr ReplyChoice kMalformedReply = {ReplyKind::Value, -1};

bool isHelperCode(int32_t code)
{
    return code == ZV_HELPER_MOUNT_REMOVABLE || code == ZV_HELPER_UNMOUNT_REMOVABLE ||
           code == ZV_HELPER_WIPE_REMOVABLE;
}

/* Requests after which the PidTable must be current: the table's own
 * descriptor, the lookup, and the network steps of a space's life. */
bool dependsOnPidTable(int32_t code)
{
    return code == ZV_REQ_PID_TABLE_FD || code == ZV_REQ_SEND_PID ||
           code == ZV_REQ_MNTBNDNET_UID || code == ZV_REQ_UMNTNET_UID;
}

ReplyChoice replyFor(int32_t code, const Options &options)
{
    /* The last --reply for a code wins. */
    for (auto it = options.replies.rbegin(); it != options.replies.rend(); ++it) {
        if (it->code == code)
            return it->reply;
    }
    for (const CodeReply &entry : kDefaultReplies) {
        if (entry.code == code)
            return entry.reply;
    }
    return kUnknownReply;
}

/* One record line per request: bytes that are not printable are escaped;
 * of a removable mount, only the fields before its authentication data. */
std::string printableText(const uint8_t *text, size_t length, int32_t code)
{
    size_t shown = length < kRecordTextMax ? length : kRecordTextMax;
    if (code == ZV_HELPER_MOUNT_REMOVABLE) {
        int spaces = 0;
        for (size_t i = 0; i < shown; ++i) {
            if (spaces == kMountVisibleFields)
                return escapedBytes(text, i) + "<hidden:" + std::to_string(length - i) + ">";
            if (text[i] == ' ')
                ++spaces;
        }
    }
    std::string out = escapedBytes(text, shown);
    if (shown < length)
        out += "...";
    return out;
}

bool isWellFormed(const Datagram &datagram, int32_t code)
{
    if (datagram.truncated || datagram.length < kMinRequestLength)
        return false;
    if (isHelperCode(code)) {
        int32_t length = wordAt(datagram, 1);
        return length >= 0 && datagram.length == kHelperOverhead + static_cast<size_t>(length);
    }
    return datagram.length == sizeof(ServiceMsg);
}

void recordRequest(int recordFd, const Datagram &datagram, int32_t code)
{
    const Sender &who = datagram.sender;
    if (isHelperCode(code)) {
        size_t length = static_cast<size_t>(wordAt(datagram, 1));
        std::string text = printableText(datagram.data + offsetof(HelperMsg, text), length, code);
        recordLine(recordFd, "code=%d length=%zu text=%s uid=%u gid=%u pid=%d len=%zu", code,
                   length, text.c_str(), who.uid, who.gid, who.pid, datagram.length);
        return;
    }
    recordLine(recordFd, "code=%d arg1=%d arg2=%d arg3=%d uid=%u gid=%u pid=%d len=%zu", code,
               wordAt(datagram, 1), wordAt(datagram, 2), wordAt(datagram, 3), who.uid, who.gid,
               who.pid, datagram.length);
}

} // namespace

int32_t serveNamespaceRequest(int socketFd, int recordFd, Datagram &datagram,
                              const Options &options, const Regions &regions)
{
    if (!admitSender(recordFd, datagram.sender))
        return 0;
    xorMsg(reinterpret_cast<char *>(datagram.data), static_cast<int>(datagram.length),
           ZV_NAMESPACE_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    const Sender &who = datagram.sender;
    int32_t code = wordAt(datagram, 0);
    if (!isWellFormed(datagram, code)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "malformed request from pid=%d: %zu bytes", who.pid, datagram.length);
        recordLine(recordFd, "malformed code=%d uid=%u gid=%u pid=%d len=%zu", code, who.uid,
                   who.gid, who.pid, datagram.length);
        sendReply(socketFd, datagram, code, kMalformedReply, regions);
        return code;
    }
    recordRequest(recordFd, datagram, code);
    ReplyChoice reply = replyFor(code, options);
    if (dependsOnPidTable(code))
        refreshPidTable(regions, options);
    if (reply.kind == ReplyKind::PidAnswer)
        reply = {ReplyKind::Value, lookUpPid(regions, wordAt(datagram, 1), wordAt(datagram, 2))};
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "request code=%d from pid=%d uid=%u gid=%u",
                        code, who.pid, who.uid, who.gid);
    sendReply(socketFd, datagram, code, reply, regions);
    return code;
}

} // namespace zvsvc
