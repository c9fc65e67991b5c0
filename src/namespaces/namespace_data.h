/*
 * Per-process state of the shared namespace region and the process
 * preparation that placement runs first.
 */
#pragma once

#include <libnamespaces.h>

#include <stdint.h>

/* The process's mapping of NamespaceData; null while it has none. */
extern NamespaceData *namespaceData;
/* Descriptor of the region (close-on-exec); negative while none is held. */
extern int namespaceDataFd;
/* Pid of the process that last prepared the per-process state. */
extern int namespaceDataPid;
/* 1 only in the process that initialised the region with debugging on, and
 * in its later children. */
extern uint8_t namespaceDebug;
/* Id for the client sockets opened after setSpaceId. */
extern int spaceId;

/*
 * The process preparation: obtains the region (forgetting state inherited
 * from a parent that never obtained it) and, when it is blank, initialises it
 * or waits for the process that does. True when the region is mapped and
 * initialised; false when it is not available (already logged).
 */
bool prepareNamespaceData(void);
