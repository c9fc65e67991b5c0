/* Mapping of the shared regions that the namespace service hands out. */
#pragma once

#include <stddef.h>

/* Both regions are this long; anything shorter would fault on first use. */
#define ZV_SHARED_REGION_SIZE 4096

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
