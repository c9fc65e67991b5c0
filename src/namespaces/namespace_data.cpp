#include "namespaces/namespace_data.h"

#include "common/log.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/shared_region.h"
#include "service/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

static_assert(sizeof(NamespaceData) == ZV_SHARED_REGION_SIZE, "the region is mapped whole");

/* Called with the namespace-service socket lock held, so two threads never both map it. */
NamespaceData *obtainRegion()
{
    if (!reachNamespaceService("getNamespaceData"))
        return nullptr;
    namespaceDataFd = requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD);
    if (namespaceDataFd < 0)
        return nullptr;
    if (fcntl(namespaceDataFd, F_SETFD, FD_CLOEXEC) != 0)
        nsLogW("%s:%d Error set fd descriptor as FD_CLOEXEC - %s.", "getNamespaceData", __LINE__,
               strerror(errno));
    auto *data = static_cast<NamespaceData *>(
        mapSharedRegion(namespaceDataFd, "getNamespaceData", "namespace"));
    if (data == nullptr)
        namespaceDataFd = -1;
    return data;
}

NamespaceData *currentRegion(const char *caller, int line)
{
    if (namespaceData != nullptr)
        return namespaceData;
    return getNamespaceData(caller, line);
}

} // namespace

NamespaceData *getNamespaceData(const char *caller, int line)
{
    if (!callerIdentityAllowed())
        return nullptr;
    if (namespaceData != nullptr)
        return namespaceData;
    if (namespaceDebug == 1)
        nsLogD("%s:%d called from %s:%d.", "getNamespaceData", __LINE__, caller, line);
    lockClientSocket(&namespaceServiceSocket);
    if (namespaceData == nullptr)
        namespaceData = obtainRegion();
    NamespaceData *data = namespaceData;
    unlockClientSocket(&namespaceServiceSocket);
    return data;
}

bool isNamespacesEnabled(void)
{
    NamespaceData *data = currentRegion("isNamespacesEnabled", __LINE__);
    return data == nullptr || data->namespacesDisabled == 0;
}

bool isNetNamespacesEnabled(void)
{
    NamespaceData *data = currentRegion("isNetNamespacesEnabled", __LINE__);
    return data == nullptr || data->netNamespacesDisabled == 0;
}

int signalCloneMtx(void)
{
    NamespaceData *data = currentRegion("signalCloneMtx", __LINE__);
    if (data == nullptr)
        return -1;
    /* A blank region holds no semaphore yet. */
    if (!namespaceDataIsReady(data)) {
        nsLogE("%s:%d Error %s posting namespace semaphore.", "signalCloneMtx", __LINE__,
               strerror(EINVAL));
        return -1;
    }
    if (sem_post(namespaceSemaphore(data)) != 0) {
        nsLogE("%s:%d Error %s posting namespace semaphore.", "signalCloneMtx", __LINE__,
               strerror(errno));
        return -1;
    }
    return 0;
}
