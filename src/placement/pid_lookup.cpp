/* get_ns_pid: the shared PidTable first, the namespace service on a miss. */
#include "common/process_state.h"
#include "namespaces/namespace_tables.h"
#include "namespaces/pid_table.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <libnamespaces.h>

namespace {

/* The request goes out without sendZVSvcMsg's preliminary tests, under
 * its own name. */
int send_pid(const char *, int, const void *request)
{
    return sendNamespaceServiceRequest("send_pid", static_cast<const ServiceMsg *>(request));
}

int askNamespaceService(int pid, int user, int serviceArg)
{
    ServiceMsg request;
    buildSendPid(&request, pid, user, serviceArg);
    int reply = -1;
    channelExchange(&namespaceServiceChannel, send_pid, "get_ns_pid", __LINE__, &request,
                    ZV_REPLY_PLAIN, ZV_UNBOUNDED, &reply);
    return reply >= 0 ? reply : 0;
}

} // namespace

int get_ns_pid(int userId, int serviceArg, int pid)
{
    if (pid == 0)
        return 0;
    int user = namespaceUserNumber(userId);
    const PidTable *table = getPidTable();
    if (table == nullptr)
        return 0;
    int nsPid = 0;
    if (findPidTableEntry(table, pid, user, &nsPid))
        return nsPid;
    return askNamespaceService(pid, user, serviceArg);
}
