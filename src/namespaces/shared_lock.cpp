#include "namespaces/shared_lock.h"

#include "common/deadline.h"
#include "common/process_identity.h"
#include "namespaces/namespace_sync.h"

#include <errno.h>
#include <pthread.h>

namespace {

constexpr bool kWordLocks = ZV_SHARED_LOCK_WORDS != 0;

uint64_t *holderWord(NamespaceData *data, ZvSharedLock which)
{
    NamespaceDataTail *tail = namespaceDataTail(data);
    return which == ZV_TABLE_LOCK ? &tail->tableLockHolder : &tail->initSvcMsgLockHolder;
}

pthread_mutex_t *mutexOf(NamespaceData *data, ZvSharedLock which)
{
    return which == ZV_TABLE_LOCK ? namespaceTableMutex(data) : namespaceInitSvcMsgMutex(data);
}

/* One attempt on the holder word: 0 taken, EBUSY held by a live process. */
int tryWord(uint64_t *word, uint64_t self, ZvLockTakeover *takeover)
{
    uint64_t holder = 0;
    if (__atomic_compare_exchange_n(word, &holder, self, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
        return 0;
    if (!lockHolderGone(holder))
        return EBUSY;
    /* Only one waiter replaces the dead holder: the others see the word
     * changed and go on waiting. */
    if (!__atomic_compare_exchange_n(word, &holder, self, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return EBUSY;
    takeover->tookOver = true;
    takeover->deadPid = identityPid(holder);
    return 0;
}

/* One attempt on the robust mutex: 0 taken, EBUSY, or its error. */
int tryMutex(pthread_mutex_t *mutex, uint64_t *word, ZvLockTakeover *takeover)
{
    int rc = pthread_mutex_trylock(mutex);
#if !ZV_SHARED_LOCK_WORDS
    if (rc == EOWNERDEAD) {
        rc = pthread_mutex_consistent(mutex);
        if (rc != 0) {
            pthread_mutex_unlock(mutex);
            return rc;
        }
        uint64_t dead = __atomic_load_n(word, __ATOMIC_RELAXED);
        takeover->tookOver = true;
        takeover->deadPid = dead != 0 ? identityPid(dead) : 0;
    }
#else
    (void)word;
    (void)takeover;
#endif
    return rc;
}

} // namespace

int setSharedLockAttributes(pthread_mutexattr_t *attr)
{
#if ZV_SHARED_LOCK_WORDS
    (void)attr;
    return 0;
#else
    /* The kernel releases a dead holder's lock. */
    return pthread_mutexattr_setrobust(attr, PTHREAD_MUTEX_ROBUST);
#endif
}

int lockShared(NamespaceData *data, ZvSharedLock which, ZvLockTakeover *takeover)
{
    takeover->tookOver = false;
    takeover->deadPid = 0;
    /* A blank region holds no initialised lock yet, and its later
     * initialisation would overwrite one held meanwhile. */
    if (!namespaceDataIsReady(data))
        return EINVAL;
    uint64_t self = kWordLocks ? processLockIdentity() : processHolderRecord();
    uint64_t *word = holderWord(data, which);
    /* The bound is what one holder may take: a lock that changes hands
     * meanwhile is making progress, and the wait goes on behind the next. */
    uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    ZvDeadline deadline = deadlineAfterMs(zvLockWaitBoundMs);
    ZvBackoff backoff;
    backoffInit(&backoff);
    for (;;) {
        int rc = kWordLocks ? tryWord(word, self, takeover)
                            : tryMutex(mutexOf(data, which), word, takeover);
        if (rc == 0) {
            if (!kWordLocks)
                __atomic_store_n(word, self, __ATOMIC_RELAXED);
            return 0;
        }
        if (rc != EBUSY)
            return rc;
        uint64_t holder = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (holder != 0 && holder != seen) {
            seen = holder;
            deadline = deadlineAfterMs(zvLockWaitBoundMs);
            backoffInit(&backoff);
        }
        if (deadlinePassed(&deadline))
            return ETIMEDOUT;
        backoffPause(&backoff, &deadline);
    }
}

int unlockShared(NamespaceData *data, ZvSharedLock which)
{
    uint64_t *word = holderWord(data, which);
    if (!kWordLocks) {
        __atomic_store_n(word, 0, __ATOMIC_RELAXED);
        return pthread_mutex_unlock(mutexOf(data, which));
    }
    uint64_t self = processLockIdentity();
    /* Fails only when another process judged this one dead and took over. */
    return __atomic_compare_exchange_n(word, &self, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)
               ? 0
               : EPERM;
}
