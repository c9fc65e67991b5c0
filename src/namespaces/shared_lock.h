/*
 * The two locks every process shares in NamespaceData, tableMutex and
 * initSvcMsgMutex, and their recovery when a holder dies.
 *
 * Only this library takes them (the services never wait for them), so the
 * locking protocol is the library's own:
 *
 *  - The holder is known the instant it acquires. With robust mutexes
 *    (glibc) the kernel itself releases the lock of a dead thread and the
 *    next locker gets EOWNERDEAD; the holder word of the region's tail
 *    (NamespaceDataTail) is written right after the acquisition, only so
 *    that the takeover can name whom it replaces. Without robust mutexes
 *    (the device's C library, or ZV_DEVICE_LOCKS on glibc) the holder word
 *    is the lock, taken by a compare-and-swap of the locker's identity (pid
 *    and start time); the mutexes at their offsets are initialised all the
 *    same and left alone.
 *  - A holder counts as gone only when that is certain (process_identity.h);
 *    a waiter behind a live holder keeps waiting.
 *  - Every wait is a try-lock with short pauses on CLOCK_MONOTONIC, bounded
 *    by the lock-wait bound (config/settings.h); past it the operation
 *    fails with ETIMEDOUT.
 *
 * What a takeover must repair is the caller's: table_lock.cpp and the init
 * commands do it.
 */
#pragma once

#include <libnamespaces.h>

#include <pthread.h>
#include <sys/types.h>

/* The holder words are the locks where the C library has no robust
 * mutexes (the device's), or where a build asks for that on glibc. */
#if defined(ZV_DEVICE_LOCKS) || !defined(__GLIBC__)
#define ZV_SHARED_LOCK_WORDS 1
#else
#define ZV_SHARED_LOCK_WORDS 0
#endif

typedef enum ZvSharedLock {
    ZV_TABLE_LOCK,
    ZV_INIT_COMMAND_LOCK,
} ZvSharedLock;

/* What a successful lock found. */
typedef struct ZvLockTakeover {
    bool tookOver;   /* the previous holder died holding the lock */
    pid_t deadPid;   /* its pid; 0 when it died before its word was written */
} ZvLockTakeover;

/* 0 with the lock held, or an error code: ETIMEDOUT past the lock-wait
 * bound behind a live holder, EINVAL for a region that is not initialised,
 * or the mutex's own error. */
int lockShared(NamespaceData *data, ZvSharedLock which, ZvLockTakeover *takeover);
/* 0, or the mutex's own error (EPERM when this process no longer held it). */
int unlockShared(NamespaceData *data, ZvSharedLock which);

/* Sets the mutex attributes the locks need beyond process sharing: robust
 * where the mutexes are the locks. 0 or the attribute call's error. */
int setSharedLockAttributes(pthread_mutexattr_t *attr);
