#include "placement/space_services.h"

#include "namespaces/init_service.h"
#include "service/service_messages.h"
#include "service/transport.h"

namespace {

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

int killInitExchange(int user, int *reply)
{
    KillRequest request;
    buildKillInitProcess(&request.command, user);
    request.user = user;
    return channelExchange(&initServiceChannel, sendKillInitProcess, "kill_init_process", __LINE__,
                           &request, false, reply);
}
