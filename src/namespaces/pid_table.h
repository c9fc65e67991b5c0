/* The process's read-only mapping of the PidTable region. */
#pragma once

#include <libnamespaces.h>

/* The mapping; null while the process has none. Inherited by fork. */
extern const PidTable *pidTable;
/* The region's descriptor (close-on-exec); -1 while none is held. */
extern int pidTableFd;

/* Obtains the region once per process: connects to the namespace service
 * when needed, asks for the descriptor and maps it read-only after the size
 * check. Null when it cannot be had (logged where it failed); a failure
 * leaves no descriptor held, so the next call asks again. */
const PidTable *getPidTable(void);

/* The namespace pid of the first entry for pid and user into *nsPid; false
 * when there is none.
 * Each entry is read pid and user, then the namespace pid, then pid and user
 * again: an entry the service rewrote meanwhile is passed over. */
bool findPidTableEntry(const PidTable *table, int pid, int user, int *nsPid);
