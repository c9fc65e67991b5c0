/* The tunnel and DNS commands of a space, carried out by its init service. */
#include "network/init_command.h"

#include "common/log.h"
#include "common/process_state.h"
#include "namespaces/namespace_tables.h"
#include "service/service_messages.h"

#include <libnamespaces.h>

namespace {

/* What a debug line shows for a missing text. */
const char *shown(const char *text)
{
    return text == nullptr ? "(null)" : text;
}

} // namespace

int tunCreate(int userId, int mtu)
{
    prtNsDebugMsg(namespaceData, "%s:%d uid=%d, mtu=%d", "tunCreate", __LINE__, userId, mtu);
    InitCmd record;
    buildTunCreate(&record, mtu);
    return exchangeSingleInitRecord("tunCreate", namespaceUserNumber(userId), &record);
}

int tunSetAddresses(int userId, const char *name, const char *addresses)
{
    prtNsDebugMsg(namespaceData, "%s:%d name=%s, addresses=%s", "tunSetAddresses", __LINE__,
                  shown(name), shown(addresses));
    InitCmdSequence seq;
    bool made = planTunSetAddresses(&seq, namespaceUserNumber(userId), name, addresses);
    return exchangeInitCommand("tunSetAddresses", made ? &seq : nullptr);
}

int tunCommand(int userId, int code, const char *name)
{
    prtNsDebugMsg(namespaceData, "%s:%d", "tunCommand", __LINE__);
    /* Records of that code are abort records, which the service never
     * answers: the command would wait for ever holding the shared mutex. */
    if (code == ZV_CMD_ABORT) {
        nsLogE("%s:%d Error invalid command code %d.", "tunCommand", __LINE__, code);
        return -1;
    }
    InitCmdSequence seq;
    bool made = planTunCommand(&seq, code, namespaceUserNumber(userId), name);
    return exchangeInitCommand("tunCommand", made ? &seq : nullptr);
}

int tunReset(int userId, const char *name)
{
    prtNsDebugMsg(namespaceData, "%s:%d name=%s", "tunReset", __LINE__, shown(name));
    return tunCommand(userId, ZV_CMD_TUN_RESET, name);
}

int tunCheck(int userId, const char *name)
{
    prtNsDebugMsg(namespaceData, "%s:%d name=%s", "tunCheck", __LINE__, shown(name));
    return tunCommand(userId, ZV_CMD_TUN_CHECK, name);
}

int setDefaultInterfaceForDns(int userId, const char *name)
{
    prtNsDebugMsg(namespaceData, "%s:%d name=%s", "setDefaultInterfaceForDns", __LINE__,
                  shown(name));
    return tunCommand(userId, ZV_CMD_SET_DEFAULT_INTERFACE_FOR_DNS, name);
}

int tunSetDnsServers(int userId, const char *name, const char *servers, const char *domains)
{
    prtNsDebugMsg(namespaceData, "%s:%d servers=%s, domains=%s", "tunSetDnsServers", __LINE__,
                  shown(servers), shown(domains));
    InitCmdSequence seq;
    bool made = planTunSetDnsServers(&seq, namespaceUserNumber(userId), name, servers, domains);
    return exchangeInitCommand("tunSetDnsServers", made ? &seq : nullptr);
}
