/*
 * Teardown of a space, always in this order under tableMutex: network
 * unmount request, check of the slot, init-service kill command,
 * create-service release request, clearing of the slot.
 */
#include "placement/teardown.h"

#include "common/log.h"
#include "common/process_state.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/namespace_tables.h"
#include "placement/namespace_join.h"
#include "placement/space_services.h"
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
    int reply = -1;
    if (killInitExchange(user, &reply) == 0 && reply == SVC_DONE) {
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
    if (createServiceExchangeIfPresent("free_namespace", __LINE__, &request, &reply) ==
        ZV_CREATE_SOCKET_MISSING) {
        errno = ENOENT;
        logSendFailure(&createServiceChannel, createServiceChannel.sendName);
    }
}

} // namespace

bool lockTableMutex(NamespaceData *data, const char *name)
{
    int rc = pthread_mutex_lock(namespaceTableMutex(data));
    if (rc == 0)
        return true;
    nsLogE("%s:%d Error waiting on namespace table mutex - %s.", name, __LINE__, strerror(rc));
    return false;
}

void unlockTableMutex(NamespaceData *data, const char *name)
{
    int rc = pthread_mutex_unlock(namespaceTableMutex(data));
    if (rc != 0)
        nsLogE("%s:%d Error %s unlocking namespace table mutex.", name, __LINE__, strerror(rc));
}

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
    namespaceServiceExchange("umntnet_uid", __LINE__, &unmount, &reply);
    if (!slotStillFor(table, user)) {
        unlockTableMutex(data, "free_namespace");
        nsLogE("%s:%d Unable to find namespace init pid for uid %d.", "free_namespace", __LINE__,
               user);
        return false;
    }
    killInitProcess(table, user);
    releaseAtCreateService(user);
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
    unlink(path);
    if (namespaceData != nullptr)
        munmap(namespaceData, ZV_NAMESPACE_DATA_SIZE);
    namespaceData = nullptr;
    namespaceServiceFd = -1;
    namespaceServiceSocket.owner = -1;
    unlockClientSocket(&namespaceServiceSocket);
}
