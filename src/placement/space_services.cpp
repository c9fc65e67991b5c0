#include "placement/space_services.h"

#include "common/process_state.h"
#include "namespaces/init_service.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <errno.h>
#include <unistd.h>

namespace {

constexpr unsigned kCreateSocketPollSeconds = 1;

bool createServiceSocketExists()
{
    return access(ZV_NS_CREATE_SVC_SOCKET, F_OK) == 0;
}

/* sendCreateSvcMsg's rules, except that a missing socket file is reported
 * instead of waited for: the caller holds tableMutex. */
int sendCreateWithoutWaiting(const char *caller, int line, const void *request)
{
    const ZvChannel *channel = &createServiceChannel;
    logSendCall(channel, caller, line);
    if ((namespaceData != nullptr && namespaceData->namespacesDisabled != 0) ||
        namespaceCreateServiceFd == -1)
        return -1;
    if (!createServiceSocketExists())
        return ZV_CREATE_SOCKET_MISSING;
    if (!channelCallerAllowed(channel))
        return -1;
    return channelTransmit(channel, nullptr, request, sizeof(ServiceMsg));
}

struct KillRequest {
    InitCmd command;
    int user;
};

int sendKillInitProcess(const char *caller, int line, const void *request)
{
    const auto *kill = static_cast<const KillRequest *>(request);
    return sendInitSvcMsg(caller, line, &kill->command, sizeof(kill->command), kill->user);
}

} // namespace

int createExchangeNoWait(const char *caller, int line, const ServiceMsg *request, int *reply)
{
    return channelExchange(&createServiceChannel, sendCreateWithoutWaiting, caller, line, request,
                           false, reply);
}

void waitForCreateServiceSocket(void)
{
    while (!createServiceSocketExists())
        sleep(kCreateSocketPollSeconds);
}

int killInitExchange(int user, int *reply)
{
    KillRequest request;
    buildKillInitProcess(&request.command, user);
    request.user = user;
    return channelExchange(&initServiceChannel, sendKillInitProcess, "kill_init_process", __LINE__,
                           &request, false, reply);
}
