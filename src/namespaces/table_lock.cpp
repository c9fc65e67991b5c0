#include "namespaces/table_lock.h"

#include "common/log.h"
#include "common/process_identity.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/shared_lock.h"

#include <string.h>

namespace {

constexpr int kTokenSlotShift = 32;
constexpr uint64_t kTokenMark = 1ull << 63;

size_t slotIndex(NamespaceData *data, const NamespaceTable *table)
{
    return static_cast<size_t>(table - data->tables);
}

uint32_t *generationOf(NamespaceData *data, const NamespaceTable *table)
{
    return &namespaceDataTail(data)->tableGenerations[slotIndex(data, table)];
}

/* A creation or teardown that died half-way left slots nobody can use: a
 * slot whose init is gone, or that the create service never filled in. */
void freeAbandonedSlots(NamespaceData *data, const char *name)
{
    for (NamespaceTable &table : data->tables) {
        if (__atomic_load_n(&table.inUse, __ATOMIC_ACQUIRE) == 0)
            continue;
        int initPid = __atomic_load_n(&table.initPid, __ATOMIC_ACQUIRE);
        if (!processCertainlyGone(initPid))
            continue;
        nsLogW("%s:%d Freed namespace table of user %d: its init pid %d is gone.", name, __LINE__,
               table.user, initPid);
        advanceSlotGeneration(data, &table);
        memset(&table, 0, sizeof(table));
    }
}

} // namespace

bool lockTableMutex(NamespaceData *data, const char *name)
{
    ZvLockTakeover takeover;
    int rc = lockShared(data, ZV_TABLE_LOCK, &takeover);
    if (rc != 0) {
        nsLogE("%s:%d Error waiting on namespace table mutex - %s.", name, __LINE__, strerror(rc));
        return false;
    }
    if (takeover.tookOver) {
        nsLogW("%s:%d Took over the namespace table mutex from process %d, which died holding it.",
               name, __LINE__, static_cast<int>(takeover.deadPid));
        freeAbandonedSlots(data, name);
    }
    return true;
}

void unlockTableMutex(NamespaceData *data, const char *name)
{
    int rc = unlockShared(data, ZV_TABLE_LOCK);
    if (rc != 0)
        nsLogE("%s:%d Error %s unlocking namespace table mutex.", name, __LINE__, strerror(rc));
}

void advanceSlotGeneration(NamespaceData *data, const NamespaceTable *table)
{
    __atomic_fetch_add(generationOf(data, table), 1, __ATOMIC_RELEASE);
}

uint64_t slotToken(NamespaceData *data, const NamespaceTable *table)
{
    uint64_t generation = __atomic_load_n(generationOf(data, table), __ATOMIC_ACQUIRE);
    return kTokenMark | (static_cast<uint64_t>(slotIndex(data, table)) << kTokenSlotShift) |
           generation;
}
