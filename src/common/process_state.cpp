#include "common/process_state.h"

#include <unistd.h>

NamespaceData *namespaceData = nullptr;
int namespaceDataFd = -1;
int namespaceDataPid = -1;
uint8_t namespaceDebug = 0;
int spaceId = 0;
int spaceIdPid = -1;

void setSpaceId(int id)
{
    spaceId = id;
    /* Only this process names its client sockets by the id; a child that
     * inherits it takes an id of its own. */
    spaceIdPid = static_cast<int>(getpid());
}
