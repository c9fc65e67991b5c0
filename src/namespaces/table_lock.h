/*
 * tableMutex as placement and teardown take it, with the repair after a
 * dead holder, and the per-slot generations that tell a space from an
 * earlier one of the same slot.
 */
#pragma once

#include <libnamespaces.h>

#include <stdint.h>

/* Locks tableMutex; false after logging the failure under name. After a
 * takeover from a dead holder: a warning naming it, and every slot whose
 * init is gone (or was never filled in) is freed. */
bool lockTableMutex(NamespaceData *data, const char *name);
/* Unlocks tableMutex, logging a failure under name. */
void unlockTableMutex(NamespaceData *data, const char *name);

/* Advances the generation of the slot (with tableMutex held): after a
 * successful creation and in every teardown. */
void advanceSlotGeneration(NamespaceData *data, const NamespaceTable *table);
/* The slot and its generation as one value: what a cached namespace
 * descriptor of the space is kept with. Never 0. */
uint64_t slotToken(NamespaceData *data, const NamespaceTable *table);
