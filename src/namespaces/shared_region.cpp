#include "namespaces/shared_region.h"

#include "common/log.h"
#include "common/syscalls.h"
#include "service/transport.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

/* The ashmem size query of the device's kernel: _IO(0x77, 4). Defined here so
 * that no platform header is needed; other objects answer ENOTTY or EINVAL. */
constexpr unsigned long kAshmemGetSize = _IO(0x77, 4);

/* The object's size, or -1 when it cannot be learnt (then it is mapped as it
 * is, as before). -2 with errno when fstat itself fails. */
long long regionSize(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -2;
    if (S_ISREG(st.st_mode) || st.st_size != 0)
        return static_cast<long long>(st.st_size);
    int size = ioctl(fd, kAshmemGetSize, nullptr);
    return size >= 0 ? size : -1;
}

} // namespace

bool reachNamespaceService(const char *name)
{
    if (namespaceServiceFd != -1 || connectNamespaceServices() == 0)
        return true;
    nsLogE("%s:%d Error accessing namespace service.", name, __LINE__);
    namespaceServiceFd = -1;
    return false;
}

void *mapSharedRegion(int fd, const char *name, const char *what)
{
    return mapSharedRegionWith(fd, name, what, PROT_READ | PROT_WRITE);
}

void *mapSharedRegionWith(int fd, const char *name, const char *what, int protection)
{
    long long size = regionSize(fd);
    if (size == -2) {
        nsLogE("%s:%d Error mapping %s shared memory - %s.", name, __LINE__, what, strerror(errno));
        goto close_fd;
    }
    if (size >= 0 && size < ZV_SHARED_REGION_SIZE) {
        nsLogE("%s:%d Error mapping %s shared memory - region of %lld bytes, %d needed.", name,
               __LINE__, what, size, ZV_SHARED_REGION_SIZE);
        goto close_fd;
    }
    {
        void *map = mmap(nullptr, ZV_SHARED_REGION_SIZE, protection, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED)
            return map;
    }
    nsLogE("%s:%d Error mapping %s shared memory - %s.", name, __LINE__, what, strerror(errno));
close_fd:
    closePreservingErrno(fd);
    return nullptr;
}
