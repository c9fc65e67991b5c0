#include "namespaces/namespace_sync.h"

namespace {

/* "ZNSready": any non-zero value would do; this one is easy to spot in a dump. */
constexpr uint64_t kReadyMark = 0x7964616572534e5aULL;

uint64_t *frontWords(NamespaceData *data)
{
    return reinterpret_cast<uint64_t *>(data->namespaceSem);
}

} // namespace

static_assert(sizeof(NamespaceData::namespaceSem) == 2 * sizeof(uint64_t), "front mark words");

NamespaceDataTail *namespaceDataTail(NamespaceData *data)
{
    return reinterpret_cast<NamespaceDataTail *>(data->reserved1);
}

sem_t *namespaceSemaphore(NamespaceData *data)
{
    if (ZV_SEM_IN_FRONT)
        return reinterpret_cast<sem_t *>(data->namespaceSem);
    return reinterpret_cast<sem_t *>(namespaceDataTail(data)->namespaceSem);
}

pthread_mutex_t *namespaceTableMutex(NamespaceData *data)
{
    if (ZV_MUTEX_IN_FRONT)
        return reinterpret_cast<pthread_mutex_t *>(data->tableMutex);
    return reinterpret_cast<pthread_mutex_t *>(namespaceDataTail(data)->tableMutex);
}

pthread_mutex_t *namespaceInitSvcMsgMutex(NamespaceData *data)
{
    if (ZV_MUTEX_IN_FRONT)
        return reinterpret_cast<pthread_mutex_t *>(data->initSvcMsgMutex);
    return reinterpret_cast<pthread_mutex_t *>(namespaceDataTail(data)->initSvcMsgMutex);
}

bool namespaceDataIsReady(const NamespaceData *data)
{
    uint64_t *words = frontWords(const_cast<NamespaceData *>(data));
    return (__atomic_load_n(&words[0], __ATOMIC_ACQUIRE) | __atomic_load_n(&words[1], __ATOMIC_ACQUIRE)) != 0;
}

void markNamespaceDataReady(NamespaceData *data)
{
    __atomic_store_n(&frontWords(data)[0], kReadyMark, __ATOMIC_RELEASE);
}
