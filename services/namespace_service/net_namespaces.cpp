/*
 * --enable-net-namespaces: a device's namespace service switches the
 * spaces' network namespaces on after boot by clearing
 * netNamespacesDisabled, which the client that initialises NamespaceData
 * always sets to 1. The service takes no lock of the region, so it watches:
 * the initialisation mark (any non-zero byte among the first 16, the
 * semaphore) comes first and the flag is set a few steps later, so the
 * service waits for the flag to read 1 before it writes 0, or else the
 * client's own store would undo the switch.
 */
#include "service.h"

#include <stddef.h>
#include <time.h>

#include <android/log.h>

namespace zvsvc {
namespace {

constexpr size_t kMarkBytes = 16;
constexpr int kWatchIntervalMs = 1;
/* A client that stopped its initialisation before setting the flag never
 * sets it: after this long the flag is left as it is (0 is enabled). */
constexpr long long kFlagWaitMs = 5000;

long long nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool isInitialised(const NamespaceData *data)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
    for (size_t i = 0; i < kMarkBytes; ++i) {
        if (__atomic_load_n(&bytes[i], __ATOMIC_ACQUIRE) != 0)
            return true;
    }
    return false;
}

} // namespace

int watchNetNamespaces(NetNamespacesSwitch *watch, const Regions &regions, int recordFd)
{
    if (!watch->armed || watch->done || regions.netNamespacesDisabled == nullptr)
        return -1;
    if (watch->markSeenMs < 0) {
        if (!isInitialised(regions.namespaceData))
            return kWatchIntervalMs;
        watch->markSeenMs = nowMs();
    }
    if (__atomic_load_n(regions.netNamespacesDisabled, __ATOMIC_ACQUIRE) != 0) {
        __atomic_store_n(regions.netNamespacesDisabled, 0, __ATOMIC_RELEASE);
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "network namespaces enabled");
        recordLine(recordFd, "net-namespaces-enabled");
        watch->done = true;
        return -1;
    }
    if (nowMs() - watch->markSeenMs >= kFlagWaitMs) {
        recordLine(recordFd, "net-namespaces-left flag=0");
        watch->done = true;
        return -1;
    }
    return kWatchIntervalMs;
}

} // namespace zvsvc
