/* The init-service sender: its destination comes from the space's
 * NamespaceTable, so it sits above the channel with the tables it reads. */
#include "namespaces/init_service.h"

#include "common/process_state.h"
#include "service/transport.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

namespace {

/* The init service's address, copied once out of the shared slot (another
 * process may write it meanwhile) and checked before use. */
bool copyInitServiceAddress(const NamespaceTable *table, struct sockaddr_un *addr)
{
    memcpy(addr, &table->initSvcAddr, sizeof(*addr));
    if (addr->sun_family != AF_UNIX) {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (memchr(addr->sun_path, '\0', sizeof(addr->sun_path)) == nullptr) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

/* A single record and where it goes. */
typedef struct InitRecordRequest {
    const char *sendCaller;
    int user;
    const InitCmd *record;
} InitRecordRequest;

/* The sender reports under the name the request carries. */
int sendInitRecord(const char *, int line, const void *request)
{
    const InitRecordRequest *single = static_cast<const InitRecordRequest *>(request);
    return sendInitSvcMsg(single->sendCaller, line, single->record, sizeof(*single->record),
                          single->user);
}

} // namespace

int sendInitSvcMsg(const char *caller, int line, const void *request, int length, int user)
{
    const ZvChannel *channel = &initServiceChannel;
    logSendCall(channel, caller, line);
    if (!channelCallerAllowed(channel))
        return -1;
    if (namespaceData == nullptr && getNamespaceData("sendInitSvcMsg", __LINE__) == nullptr)
        return -1;
    NamespaceTable *table = getNamespaceTable(namespaceData, user);
    if (table == nullptr)
        return -1;
    struct sockaddr_un to;
    if (request == nullptr || length <= 0) {
        errno = EINVAL;
        return logSendFailure(channel, channel->sendName);
    }
    if (!copyInitServiceAddress(table, &to))
        return logSendFailure(channel, channel->sendName);
    return channelTransmit(channel, &to, request, static_cast<size_t>(length));
}

int initServiceExchange(const char *sendCaller, const char *receiveCaller, int user,
                        const InitCmd *record, ZvBound bound, int *reply)
{
    InitRecordRequest request = {sendCaller, user, record};
    return channelExchange(&initServiceChannel, sendInitRecord, receiveCaller, __LINE__, &request,
                           ZV_REPLY_PLAIN, bound, reply);
}
