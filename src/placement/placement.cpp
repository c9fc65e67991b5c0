/*
 * set_namespace: whether a new application process belongs in a space,
 * which space, creating the space's namespaces on first use, and joining one
 * of them.
 *
 * tableMutex is held from the lookup until the init pid has been read, and
 * through a whole creation, but never while waiting for the create service's
 * socket file to appear: then the mutex is released for the wait and the
 * lookup is repeated, since another process may have created the space
 * meanwhile. A failed creation is torn down before the mutex is released, so
 * that no other placement joins namespaces that are about to go.
 */
#include "common/log.h"
#include "common/process_state.h"
#include "namespaces/namespace_data.h"
#include "namespaces/namespace_tables.h"
#include "namespaces/table_lock.h"
#include "placement/eligibility.h"
#include "placement/namespace_join.h"
#include "placement/teardown.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <cutils/multiuser.h>
#include <libnamespaces.h>

#include <unistd.h>

namespace {

constexpr const char kName[] = "set_namespace";
constexpr const char kNull[] = "(null)";
/* The failure value of a creation whose reply was 0 but left no slot. */
constexpr int kCreationFailed = -1;

enum CreationOutcome {
    kCreated,
    kCreationFailedOutcome,
    kCreateSocketMissing,
};

const char *orNull(const char *text)
{
    return text != nullptr ? text : kNull;
}

bool notPlaced(int uid, const char *seinfo, const char *appName)
{
    if (namespaceDebug == 1) {
        nsLogD("%s:%d Application %s, uid %d, seinfo %s, ignored.", kName, __LINE__, orNull(appName),
               uid, orNull(seinfo));
        nsLogD("%s:%d Process %d not placed in a namespace.", kName, __LINE__,
               static_cast<int>(getpid()));
    }
    return false;
}

/* The user's own space when both space flags are set, else the default. */
int chooseSpace(int userId)
{
    int first = 0;
    int second = 0;
    get_space_flags(userId, &first, &second);
    if (first != 0 && second != 0)
        return namespaceUserNumber(userId);
    return ZV_DEFAULT_SPACE_USER;
}

int slotInitPid(const NamespaceTable *table)
{
    return __atomic_load_n(&table->initPid, __ATOMIC_ACQUIRE);
}

void logSearching(int uid, int user, const char *seinfo, const char *appName)
{
    nsLogD("%s:%d Searching for namespace init pid for app %s, uid %d, user %d, seinfo %s.", kName,
           __LINE__, orNull(appName), uid, user, orNull(seinfo));
}

/* Network set-up of a new space: 0, or the failure value. */
int setUpSpaceNetwork(int initPid, int user)
{
    ServiceMsg request;
    int reply = -1;
    buildMntbndnetUid(&request, initPid, user);
    namespaceServiceExchange("mntbndnet_uid", __LINE__, &request, ZV_BOUNDED, &reply);
    buildNetnsConnectSetup(&request, initPid, user);
    if (namespaceServiceExchange("netns_connect_setup", __LINE__, &request, ZV_BOUNDED, &reply) != 0)
        return -1;
    return reply;
}

/* With tableMutex held: has the create service make the space, then sets
 * up its network. *initPid and *token (the slot's) on success, *failure
 * otherwise. Every wait is bounded: a silent service fails the creation
 * instead of holding every placement of the device up. */
CreationOutcome createSpace(NamespaceData *data, int uid, int user, const char *appName,
                            int *initPid, uint64_t *token, int *failure)
{
    if (namespaceDebug == 1)
        nsLogD("%s:%d Creating namespace for app %s, uid %d, user %d.", kName, __LINE__,
               orNull(appName), uid, user);
    ServiceMsg request;
    buildCreateNamespace(&request, user);
    int reply = -1;
    int sent = createServiceExchangeIfPresent("create_namespace", __LINE__, &request, ZV_BOUNDED,
                                              &reply);
    if (sent == ZV_CREATE_SOCKET_MISSING)
        return kCreateSocketMissing;
    *failure = sent != 0 ? -1 : reply;
    if (*failure != 0)
        return kCreationFailedOutcome;
    /* A reply of 0 that left no slot is a failed creation: nothing may be
     * read from a slot that is not there. */
    NamespaceTable *table = getNamespaceTable(data, user);
    *failure = kCreationFailed;
    if (table == nullptr)
        return kCreationFailedOutcome;
    advanceSlotGeneration(data, table);
    if (data->netNamespacesDisabled == 0) {
        *failure = setUpSpaceNetwork(slotInitPid(table), user);
        if (*failure != 0)
            return kCreationFailedOutcome;
        table = getNamespaceTable(data, user);
        *failure = kCreationFailed;
        if (table == nullptr)
            return kCreationFailedOutcome;
    }
    *initPid = slotInitPid(table);
    *token = slotToken(data, table);
    nsLogD("%s:%d Created namespace pid %d for app uid %d, user %d.", kName, __LINE__, *initPid, uid,
           user);
    return kCreated;
}

/* From the lookup on, with tableMutex held; releases it on every path. */
bool placeIntoSpace(NamespaceData *data, int uid, int user, int nsType, const char *seinfo,
                    const char *appName)
{
    for (;;) {
        NamespaceTable *table = getNamespaceTable(data, user);
        logSearching(uid, user, seinfo, appName);
        int initPid = 0;
        uint64_t token = 0;
        if (table != nullptr) {
            initPid = slotInitPid(table);
            token = slotToken(data, table);
            nsLogD("%s:%d Found namespace pid %d for app uid %d, user %d.", kName, __LINE__, initPid,
                   uid, user);
            unlockTableMutex(data, kName);
            return joinSpaceNamespace(user, initPid, nsType, token);
        }
        int failure = 0;
        switch (createSpace(data, uid, user, appName, &initPid, &token, &failure)) {
        case kCreated:
            unlockTableMutex(data, kName);
            return joinSpaceNamespace(user, initPid, nsType, token);
        case kCreationFailedOutcome:
            freeNamespaceHoldingMutex(data, user);
            nsLogE("%s:%d Error creating namespace - %d", kName, __LINE__, failure);
            return false;
        case kCreateSocketMissing:
            unlockTableMutex(data, kName);
            waitForCreateServiceSocket();
            if (!lockTableMutex(data, kName))
                return false;
            break;
        }
    }
}

} // namespace

bool set_namespace(int uid, int nsType, const char *seinfo, const char *appName)
{
    int userId = static_cast<int>(multiuser_get_user_id(static_cast<uid_t>(uid)));
    /* After freeNamespaceLibResources the region is gone while its
     * descriptor is still held: prepareNamespaceData answers false for
     * that too. */
    if (!prepareNamespaceData()) {
        nsLogE("%s:%d Namespace shared data not initialized, disabling namespaces.", kName,
               __LINE__);
        return false;
    }
    NamespaceData *data = namespaceData;
    if (userId == ZV_NEVER_PLACED_USER)
        return false;
    if (!isEligibleSeinfo(seinfo) || forcePkgInRootNamespace(appName))
        return notPlaced(uid, seinfo, appName);
    if (data->namespacesDisabled != 0) {
        if (namespaceDebug == 1)
            nsLogD("%s:%d Namespaces disabled, app %s, process %d not placed in a namespace.", kName,
                   __LINE__, orNull(appName), static_cast<int>(getpid()));
        return false;
    }
    int user = chooseSpace(userId);
    if (!lockTableMutex(data, kName))
        return false;
    return placeIntoSpace(data, uid, user, nsType, seinfo, appName);
}
