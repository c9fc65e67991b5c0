#include "namespaces/namespace_data.h"

#include "namespaces/namespace_sync.h"
#include "namespaces/ns_log.h"
#include "service/service_exchange.h"
#include "service/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

NamespaceData *namespaceData = nullptr;
int namespaceDataFd = -1;
int namespaceDataPid = -1;
uint8_t namespaceDebug = 0;
int spaceId = 0;

namespace {

NamespaceData *mapRegion(int fd)
{
    void *map = mmap(nullptr, ZV_NAMESPACE_DATA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : static_cast<NamespaceData *>(map);
}

/* Called with the exchange lock held, so two threads never both map it. */
NamespaceData *obtainRegion()
{
    if (namespaceServiceFd == -1 && connectNamespaceServices() != 0) {
        nsLogE("%s:%d Error accessing namespace service.", "getNamespaceData", __LINE__);
        namespaceServiceFd = -1;
        return nullptr;
    }
    namespaceDataFd = requestServiceDescriptor("getNamespaceData", __LINE__, ZV_REQ_NAMESPACE_DATA_FD);
    if (namespaceDataFd < 0)
        return nullptr;
    if (fcntl(namespaceDataFd, F_SETFD, FD_CLOEXEC) != 0)
        nsLogW("%s:%d Error set fd descriptor as FD_CLOEXEC - %s.", "getNamespaceData", __LINE__,
               strerror(errno));
    NamespaceData *data = mapRegion(namespaceDataFd);
    if (data == nullptr) {
        nsLogE("%s:%d Error mapping namespace shared memory - %s.", "getNamespaceData", __LINE__,
               strerror(errno));
        close(namespaceDataFd);
        namespaceDataFd = -1;
    }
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
    lockServiceExchange();
    if (namespaceData == nullptr)
        namespaceData = obtainRegion();
    NamespaceData *data = namespaceData;
    unlockServiceExchange();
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

void setSpaceId(int id)
{
    spaceId = id;
}

void prtNsDebugMsg(NamespaceData *data, const char *fmt, ...)
{
    if (data == nullptr || data->debugEnabled == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_DEBUG, ZV_NS_LOG_TAG, fmt, ap);
    va_end(ap);
}
