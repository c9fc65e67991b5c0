/* Mapping of the shared regions that the namespace service hands out. */
#pragma once

#include <libnamespaces.h>

#include <stddef.h>

/* Both regions are mapped with one length, that of NamespaceData and of the
 * PidTable, two sizes that happen to be equal; anything shorter would fault
 * on first use. */
#define ZV_SHARED_REGION_SIZE ZV_NAMESPACE_DATA_SIZE
static_assert(ZV_NAMESPACE_DATA_SIZE == ZV_PID_TABLE_SIZE,
              "one mapping length serves NamespaceData and the PidTable");

/* Connects to the namespace service unless the process is connected; when
 * that fails, logs "%s:%d Error accessing namespace service." under name.
 * Called with the namespace-service socket lock held. */
bool reachNamespaceService(const char *name);

/*
 * Maps ZV_SHARED_REGION_SIZE bytes of fd shared and read-write after checking
 * that the object is that long: a regular file by fstat, ashmem by its size
 * query; an object whose size cannot be learnt is mapped as it is. On failure
 * logs "%s:%d Error mapping <what> shared memory - ..." under name, closes fd
 * and returns null. `what` is "namespace" or "pid table".
 */
void *mapSharedRegion(int fd, const char *name, const char *what);

/* The same with the given protection (PROT_READ for a region the library
 * only reads). */
void *mapSharedRegionWith(int fd, const char *name, const char *what, int protection);
