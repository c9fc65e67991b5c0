/*
 * Teardown of a space, always in this order under tableMutex: network
 * unmount request, check of the slot, init-service kill command,
 * create-service release request, clearing of the slot.
 */
#include "placement/teardown.h"

#include "common/log.h"
#include "common/process_state.h"
#include "namespaces/init_service.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/namespace_tables.h"
#include "namespaces/table_lock.h"
#include "placement/namespace_join.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uid_t kRootUid = 0;
constexpr pid_t kInitPid = 1;

bool slotStillFor(const NamespaceTable *table, int user)
{
    return __atomic_load_n(&table->inUse, __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&table->user, __ATOMIC_ACQUIRE) == user;
}

void killInitProcess(const NamespaceTable *table, int user)
{
    int initPid = __atomic_load_n(&table->initPid, __ATOMIC_ACQUIRE);
    InitCmd command;
    buildKillInitProcess(&command, user);
    int reply = -1;
    if (initServiceExchange("kill_init_process", "kill_init_process", user, &command, ZV_BOUNDED,
                            &reply) == 0 &&
        reply == SVC_DONE) {
        if (namespaceDebug == 1)
            nsLogD("%s:%d Killed namespace init pid %d for uid %d.", "free_namespace", __LINE__,
                   initPid, user);
        return;
    }
    nsLogE("%s:%d Cannot kill init pid %d for uid %d.", "free_namespace", __LINE__, initPid, user);
}

/* The reply is not used. A missing socket file is a failed send: waiting
 * for it here would hold tableMutex without limit. */
void releaseAtCreateService(int user)
{
    ServiceMsg request;
    buildFreeNamespace(&request, user);
    int reply = -1;
    if (createServiceExchangeIfPresent("free_namespace", __LINE__, &request, ZV_BOUNDED, &reply) ==
        ZV_CREATE_SOCKET_MISSING) {
        errno = ENOENT;
        logSendFailure(&createServiceChannel, createServiceChannel.sendName);
    }
}

} // namespace

bool freeNamespaceHoldingMutex(NamespaceData *data, int user)
{
    /* This process never joins the space's old namespaces through its cache
     * again, even when the init pid is reused. */
    dropCachedNamespaceFds(user);
    NamespaceTable *table = getNamespaceTable(data, user);
    if (table == nullptr) {
        nsLogI("%s:%d No namespace found for uid %d.", "free_namespace", __LINE__, user);
        unlockTableMutex(data, "free_namespace");
        return false;
    }
    ServiceMsg unmount;
    buildUmntnetUid(&unmount, user);
    int reply = -1;
    namespaceServiceExchange("umntnet_uid", __LINE__, &unmount, ZV_BOUNDED, &reply);
    if (!slotStillFor(table, user)) {
        unlockTableMutex(data, "free_namespace");
        nsLogE("%s:%d Unable to find namespace init pid for uid %d.", "free_namespace", __LINE__,
               user);
        return false;
    }
    killInitProcess(table, user);
    releaseAtCreateService(user);
    /* Whatever joins the slot's next space opens its namespaces afresh. */
    if (slotStillFor(table, user))
        advanceSlotGeneration(data, table);
    freeNamespaceTable(data, user);
    unlockTableMutex(data, "free_namespace");
    return true;
}

bool free_namespace(int userId)
{
    NamespaceData *data = namespaceData;
    if (data == nullptr)
        data = namespaceData = getNamespaceData("free_namespace", __LINE__);
    if (data == nullptr)
        return false;
    if (data->namespacesDisabled != 0)
        return true;
    int user = namespaceUserNumber(userId);
    if (!lockTableMutex(data, "free_namespace"))
        return false;
    return freeNamespaceHoldingMutex(data, user);
}

void freeNamespaceLibResources(int id)
{
    if (getuid() != kRootUid || getpid() != kInitPid)
        return;
    char path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
    snprintf(path, sizeof(path), "%s%d", ZV_NS_SVC_CLIENT_BASE, id);
    lockClientSocket(&namespaceServiceSocket);
    if (close(namespaceServiceFd) != 0)
        nsLogE("%s:%d Error closing %s - %s.", "freeNamespaceLibResources", __LINE__, path,
               strerror(errno));
    /* The name is removed only when it is this process's: where a live
     * socket of someone else's held it, this one was bound under another id,
     * whose name goes instead. */
    if (namespaceServiceSocket.boundPath[0] != '\0')
        unlink(namespaceServiceSocket.boundPath);
    namespaceServiceSocket.boundPath[0] = '\0';
    if (namespaceData != nullptr)
        munmap(namespaceData, ZV_NAMESPACE_DATA_SIZE);
    namespaceData = nullptr;
    namespaceServiceFd = -1;
    namespaceServiceSocket.owner = -1;
    unlockClientSocket(&namespaceServiceSocket);
}
