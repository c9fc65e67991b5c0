#include "service.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <android/log.h>
#include <libnamespaces.h>

namespace zvsvc {
namespace {

constexpr off_t kRegionSize = ZV_NAMESPACE_DATA_SIZE;
static_assert(ZV_PID_TABLE_SIZE == ZV_NAMESPACE_DATA_SIZE, "both regions have one size");

/* memfd pages start zeroed, which is the blank state clients test for. */
int createRegion(const char *name)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "cannot create %s: %s", name,
                            strerror(errno));
        return -1;
    }
    if (ftruncate(fd, kRegionSize) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "cannot size %s: %s", name,
                            strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int createRegions(Regions *regions, bool writableFlag)
{
    regions->namespaceDataFd = createRegion("zv-namespace-data");
    if (regions->namespaceDataFd < 0)
        return -1;
    regions->pidTableFd = createRegion("zv-pid-table");
    if (regions->pidTableFd < 0) {
        closeRegions(regions);
        return -1;
    }
    int dataProtection = writableFlag ? PROT_READ | PROT_WRITE : PROT_READ;
    void *data =
        mmap(nullptr, kRegionSize, dataProtection, MAP_SHARED, regions->namespaceDataFd, 0);
    void *pids = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                      regions->pidTableFd, 0);
    if (data != MAP_FAILED) {
        regions->namespaceData = static_cast<const NamespaceData *>(data);
        if (writableFlag)
            regions->netNamespacesDisabled =
                &static_cast<NamespaceData *>(data)->netNamespacesDisabled;
    }
    if (pids != MAP_FAILED)
        regions->pidTable = static_cast<PidTable *>(pids);
    if (data == MAP_FAILED || pids == MAP_FAILED) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "cannot map the regions: %s",
                            strerror(errno));
        closeRegions(regions);
        return -1;
    }
    return 0;
}

void closeRegions(Regions *regions)
{
    if (regions->namespaceData != nullptr)
        munmap(const_cast<NamespaceData *>(regions->namespaceData), kRegionSize);
    if (regions->pidTable != nullptr)
        munmap(regions->pidTable, kRegionSize);
    regions->namespaceData = nullptr;
    regions->netNamespacesDisabled = nullptr;
    regions->pidTable = nullptr;
    if (regions->namespaceDataFd >= 0)
        close(regions->namespaceDataFd);
    if (regions->pidTableFd >= 0)
        close(regions->pidTableFd);
    regions->namespaceDataFd = -1;
    regions->pidTableFd = -1;
}

} // namespace zvsvc
