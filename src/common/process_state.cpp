#include "common/process_state.h"

#include <zvutil/zvutil.h>

NamespaceData *namespaceData = nullptr;
int namespaceDataFd = -1;
int namespaceDataPid = -1;
uint8_t namespaceDebug = 0;
int spaceId = 0;

void setSpaceId(int id)
{
    spaceId = id;
    /* Only this process names its client sockets by the id alone; children
     * that inherit it get names of their own. */
    zv_claim_client_id(id);
}
