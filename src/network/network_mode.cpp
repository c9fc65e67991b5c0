/* A space's network mode: bit 28 of its table's flags, passed on to its
 * init service. */
#include "network/init_command.h"

#include "common/log.h"
#include "common/process_state.h"
#include "namespaces/namespace_tables.h"
#include "service/service_messages.h"

#include <libnamespaces.h>

namespace {

constexpr const char kName[] = "setSpaceNetworkMode";
constexpr int kModeSet = 1;
constexpr int kModeNotSet = 0;

/* Other processes change other bits of the same shared word at any time:
 * one atomic read-modify-write, never a plain one. */
void recordNetworkMode(NamespaceTable *table, int mode)
{
    if (mode != 0)
        __atomic_fetch_or(&table->tableFlags, ZV_TABLE_FLAG_NETWORK_MODE, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&table->tableFlags, ~ZV_TABLE_FLAG_NETWORK_MODE, __ATOMIC_SEQ_CST);
}

} // namespace

int setSpaceNetworkMode(int userId, int newNetworkMode)
{
    /* Without the region nothing is recorded or sent; callers take 1 for
     * that, as for a mode that was set. */
    if (namespaceData == nullptr && getNamespaceData(kName, __LINE__) == nullptr)
        return kModeSet;
    if (namespaceData->netNamespacesDisabled != 0)
        return kModeNotSet;
    int user = namespaceUserNumber(userId);
    NamespaceTable *table = getNamespaceTable(namespaceData, user);
    if (table == nullptr) {
        nsLogE("%s:%d No namespace found for uid %d.", kName, __LINE__, userId);
        return kModeNotSet;
    }
    prtNsDebugMsg(namespaceData, "%s:%d uid=%d, newNetworkMode=%d", kName, __LINE__, userId,
                  newNetworkMode);
    /* Kept even when the command fails. */
    recordNetworkMode(table, newNetworkMode);
    InitCmd record;
    buildSetSpaceNetworkMode(&record, newNetworkMode);
    return exchangeSingleInitRecord(kName, user, &record) == 0 ? kModeSet : kModeNotSet;
}
