/*
 * The process preparation that placement runs first, over the per-process
 * state of the shared region (common/process_state.h).
 */
#pragma once

#include "common/process_state.h"

/*
 * The process preparation: obtains the region (forgetting state inherited
 * from a parent that never obtained it) and, when it is blank, initialises it
 * or waits for the process that does. True when the region is mapped and
 * initialised; false when it is not available (already logged).
 */
bool prepareNamespaceData(void);
