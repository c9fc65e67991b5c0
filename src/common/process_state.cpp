#include "common/process_state.h"

NamespaceData *namespaceData = nullptr;
int namespaceDataFd = -1;
int namespaceDataPid = -1;
uint8_t namespaceDebug = 0;
int spaceId = 0;

void setSpaceId(int id)
{
    spaceId = id;
}
