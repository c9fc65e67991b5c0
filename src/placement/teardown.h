/* Teardown of a space's namespaces, for placement's failed creations. */
#pragma once

#include <libnamespaces.h>

/* The teardown sequence of free_namespace for namespace user number user,
 * from the lookup to the unlock, with the caller holding tableMutex (it is
 * released here on every path). The result is free_namespace's. */
bool freeNamespaceHoldingMutex(NamespaceData *data, int user);
