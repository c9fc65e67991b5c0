/*
 * First-time initialisation of NamespaceData, and the process preparation.
 *
 * Several processes may find the region blank at once. The one that wins a
 * compare-and-swap of its pid into the tail's claim word initialises it; the
 * others wait, re-checking, until the mark appears, and take the claim over
 * when its holder has died. The mark goes in last, with release ordering, so
 * nobody locks a mutex that is not initialised yet; a failed step releases
 * the claim and leaves the region blank for the next process to retry.
 *
 * The claim holds a pid of the initialiser's pid namespace: processes of the
 * spaces' own pid namespaces only ever find the region initialised.
 */
#include "namespaces/namespace_data.h"

#include "common/log.h"
#include "common/process_identity.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/shared_lock.h"
#include "service/transport.h"

#include <cutils/properties.h>

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char kNamespacesProperty[] = "persist.sys.namespaces";
constexpr const char kDebugProperty[] = "persist.sys.debugnamespaces";
constexpr const char kTrue[] = "true";
constexpr const char kFalse[] = "false";
constexpr size_t kFalsePrefix = sizeof(kFalse) - 1;

constexpr long kClaimPollNs = 5000000L;   /* 5 ms between re-checks */
constexpr long kClaimWaitLimitMs = 10000; /* give up on a stuck initialiser */
constexpr long kNsPerMs = 1000000L;

bool propertyIsFalse(const char *name, const char *fallback)
{
    char value[PROPERTY_VALUE_MAX];
    property_get(name, value, fallback);
    return strncmp(value, kFalse, kFalsePrefix) == 0;
}

int initSemaphore(NamespaceData *data)
{
    if (sem_init(namespaceSemaphore(data), 1, 0) != 0) {
        nsLogE("%s:%d Error creating namespace semaphore - %s.", "allocNamespaceData", __LINE__,
               strerror(errno));
        return -1;
    }
    return 0;
}

int initMutexes(NamespaceData *data)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        nsLogE("%s:%d Error creating namespace table mutex attributes - %s.", "allocNamespaceData",
               __LINE__, strerror(rc));
        return -1;
    }
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = setSharedLockAttributes(&attr);
    if (rc != 0) {
        nsLogE("%s:%d Error setting namespace table mutex attributes - %s.", "allocNamespaceData",
               __LINE__, strerror(rc));
        goto destroy_attr;
    }
    rc = pthread_mutex_init(namespaceTableMutex(data), &attr);
    if (rc != 0) {
        nsLogE("%s:%d Error initializing namespace table mutex - %s.", "allocNamespaceData",
               __LINE__, strerror(rc));
        goto destroy_attr;
    }
    rc = pthread_mutex_init(namespaceInitSvcMsgMutex(data), &attr);
    if (rc != 0) {
        nsLogE("%s:%d Error initializing namespace table mutex - %s.", "allocNamespaceData",
               __LINE__, strerror(rc));
        pthread_mutex_destroy(namespaceTableMutex(data));
        goto destroy_attr;
    }
    pthread_mutexattr_destroy(&attr);
    return 0;

destroy_attr:
    pthread_mutexattr_destroy(&attr);
    return -1;
}

/* Returns whether debugging is enabled. */
bool initFlags(NamespaceData *data)
{
    if (propertyIsFalse(kNamespacesProperty, kTrue)) {
        data->namespacesDisabled = 1;
        nsLogI("%s:%d Namespaces are disabled.", "allocNamespaceData", __LINE__);
    } else {
        data->namespacesDisabled = 0;
        nsLogI("%s:%d Namespaces are enabled.", "allocNamespaceData", __LINE__);
    }
    data->netNamespacesDisabled = 1;
    if (propertyIsFalse(kDebugProperty, kFalse)) {
        data->debugEnabled = 0;
        nsLogI("%s:%d Namespaces debug is disabled.", "allocNamespaceData", __LINE__);
        return false;
    }
    data->debugEnabled = 1;
    nsLogI("%s:%d Namespaces debug is enabled.", "allocNamespaceData", __LINE__);
    return true;
}

/* The steps proper; the mark is the last write. */
bool allocNamespaceData(NamespaceData *data)
{
    if (!ZV_SEM_IN_FRONT && initSemaphore(data) != 0)
        return false;
    if (initMutexes(data) != 0)
        return false;
    bool debug = initFlags(data);
    if (ZV_SEM_IN_FRONT) {
        /* The semaphore itself is the mark: everything above must be visible
         * before its first byte is. */
        __atomic_thread_fence(__ATOMIC_RELEASE);
        if (initSemaphore(data) != 0)
            return false;
    } else {
        markNamespaceDataReady(data);
    }
    if (debug)
        namespaceDebug = 1;
    return true;
}

void pauseBriefly()
{
    struct timespec pause = {0, kClaimPollNs};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

long elapsedMs(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / kNsPerMs;
}

bool reportInitialised()
{
    nsLogI("namespace data has been initialized.");
    return true;
}

bool initialiseOrWait(NamespaceData *data)
{
    int32_t *claim = &namespaceDataTail(data)->initClaim;
    int32_t self = static_cast<int32_t>(getpid());
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (namespaceDataIsReady(data))
            return reportInitialised();
        int32_t holder = 0;
        if (__atomic_compare_exchange_n(claim, &holder, self, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            /* A holder that finished and died just before the takeover. */
            if (namespaceDataIsReady(data))
                return reportInitialised();
            if (allocNamespaceData(data))
                return true;
            __atomic_store_n(claim, 0, __ATOMIC_RELEASE);
            return false;
        }
        if (holder != self && processCertainlyGone(holder)) {
            __atomic_compare_exchange_n(claim, &holder, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
            continue;
        }
        if (elapsedMs(&start) > kClaimWaitLimitMs) {
            nsLogE("%s:%d Timed out waiting for process %d to initialize namespace data.",
                   "allocNamespaceData", __LINE__, holder);
            return false;
        }
        pauseBriefly();
    }
}

/* A child of a process that never obtained the region starts afresh: the
 * inherited sockets carry the parent's address. */
void forgetInheritedState()
{
    if (namespaceDataPid == static_cast<int>(getpid()))
        return;
    lockClientSocket(&namespaceServiceSocket);
    resetInheritedClientSockets();
    namespaceDataFd = -1;
    namespaceData = nullptr;
    namespaceDataPid = static_cast<int>(getpid());
    unlockClientSocket(&namespaceServiceSocket);
}

} // namespace

bool prepareNamespaceData(void)
{
    bool obtainedNow = false;
    if (namespaceDataFd < 0) {
        forgetInheritedState();
        if (getNamespaceData("allocNamespaceData", __LINE__) == nullptr)
            return false;
        obtainedNow = true;
    }
    NamespaceData *data = namespaceData;
    if (data == nullptr)
        return false;
    /* Already held and ready: nothing to do or report. */
    if (!obtainedNow && namespaceDataIsReady(data))
        return true;
    return initialiseOrWait(data);
}
