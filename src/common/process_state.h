/*
 * Per-process state that every layer reads: the process's mapping of the
 * shared namespace region and the switches set while it was prepared. Each
 * process has its own copy; a child made by fork starts with its parent's.
 */
#pragma once

#include <libnamespaces.h>

#include <stdint.h>

/* The process's mapping of NamespaceData; null while it has none. The
 * channel only reads it (the namespace-disabled test); the shared-state
 * layer maps and initialises it. */
extern NamespaceData *namespaceData;
/* Descriptor of the region (close-on-exec); negative while none is held. */
extern int namespaceDataFd;
/* Pid of the process that last prepared the per-process state. */
extern int namespaceDataPid;
/* 1 only in the process that initialised the region with debugging on, and
 * in its later children. */
extern uint8_t namespaceDebug;
/* Id for the client sockets opened after setSpaceId, and the process that
 * set it (-1: none): no other process uses it. */
extern int spaceId;
extern int spaceIdPid;
