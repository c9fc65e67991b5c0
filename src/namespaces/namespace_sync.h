/*
 * Where the semaphore and the two process-shared mutexes of NamespaceData
 * live on the build platform, and the mark that tells an initialised region
 * from a blank one.
 *
 * The front slots have the device's widths (16-byte semaphore, 40-byte
 * mutexes). A type that fits its front slot lives there; one that does not
 * (glibc's 32-byte sem_t, the 48-byte mutex of glibc on 64-bit ARM) lives in
 * the reserved tail, so every field from offset 96 on keeps its offset.
 */
#pragma once

#include <libnamespaces.h>

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#define ZV_FRONT_SEM_SLOT 16
#define ZV_FRONT_MUTEX_SLOT 40

#define ZV_SEM_IN_FRONT (sizeof(sem_t) <= ZV_FRONT_SEM_SLOT && alignof(sem_t) <= 16)
#define ZV_MUTEX_IN_FRONT \
    (sizeof(pthread_mutex_t) <= ZV_FRONT_MUTEX_SLOT && alignof(pthread_mutex_t) <= 8)

static_assert(offsetof(NamespaceData, reserved1) % 8 == 0, "tail alignment");
static_assert(ZV_SEM_IN_FRONT || (sizeof(sem_t) <= ZV_TAIL_SYNC_SLOT && alignof(sem_t) <= 8),
              "the semaphore fits neither slot");
static_assert(ZV_MUTEX_IN_FRONT ||
                  (sizeof(pthread_mutex_t) <= ZV_TAIL_SYNC_SLOT && alignof(pthread_mutex_t) <= 8),
              "the mutex fits neither slot");

NamespaceDataTail *namespaceDataTail(NamespaceData *data);
sem_t *namespaceSemaphore(NamespaceData *data);
pthread_mutex_t *namespaceTableMutex(NamespaceData *data);
pthread_mutex_t *namespaceInitSvcMsgMutex(NamespaceData *data);

/* True once the first 16 bytes are non-zero (acquire: what the initialiser
 * wrote before the mark is visible afterwards). */
bool namespaceDataIsReady(const NamespaceData *data);
/* Where the semaphore lives in the tail: writes the non-zero mark into the
 * first 16 bytes, with release ordering. (Where it lives at the front, its
 * own initialisation, done last, is the mark.) */
void markNamespaceDataReady(NamespaceData *data);
