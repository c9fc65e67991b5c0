#include "namespaces/pid_table.h"

#include "common/log.h"
#include "common/test_seams.h"
#include "namespaces/shared_region.h"
#include "service/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>

static_assert(sizeof(PidTable) == ZV_SHARED_REGION_SIZE, "the region is mapped whole");

const PidTable *pidTable = nullptr;
int pidTableFd = -1;

namespace {

/* Called with the namespace-service socket lock held. */
const PidTable *obtainPidTable()
{
    if (!reachNamespaceService("getPidTable"))
        return nullptr;
    if (pidTableFd != -1)
        return pidTable;
    int fd = requestServiceDescriptor("getPidTable", __LINE__, ZV_REQ_PID_TABLE_FD);
    /* Any negative reply means no descriptor is held: the next call asks again. */
    if (fd < 0)
        return nullptr;
    /* Received close-on-exec already; this keeps it so whatever the path. */
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    void *map = mapSharedRegionWith(fd, "getPidTable", "pid table", PROT_READ);
    if (map == nullptr)
        return nullptr; /* fd already closed */
    pidTableFd = fd;
    __atomic_store_n(&pidTable, static_cast<const PidTable *>(map), __ATOMIC_RELEASE);
    return pidTable;
}

int32_t loadShared(const int32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

} // namespace

const PidTable *getPidTable(void)
{
    const PidTable *table = __atomic_load_n(&pidTable, __ATOMIC_ACQUIRE);
    if (table != nullptr)
        return table;
    lockClientSocket(&namespaceServiceSocket);
    table = obtainPidTable();
    unlockClientSocket(&namespaceServiceSocket);
    return table;
}

bool findPidTableEntry(const PidTable *table, int pid, int user, int *nsPid)
{
    for (const PidTableEntry &entry : table->entries) {
        if (loadShared(&entry.pid) != pid || loadShared(&entry.user) != user)
            continue;
        pidEntryMatched(&entry);
        int32_t found = loadShared(&entry.nsPid);
        if (loadShared(&entry.pid) == pid && loadShared(&entry.user) == user) {
            *nsPid = found;
            return true;
        }
    }
    return false;
}
