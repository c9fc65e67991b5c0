#include "create_service.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <android/log.h>
#include <libnamespaces.h>

namespace zvcreate {

int fillSlot(int32_t user, pid_t initPid)
{
    /* Obtained like any client of the namespace service; kept mapped. */
    NamespaceData *data = getNamespaceData("createNamespace", __LINE__);
    if (data == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, zvsvc::kLogTag, "no namespace data for user %d",
                            user);
        return -1;
    }
    NamespaceTable *slot = createNamespaceTable(data, user);
    if (slot == nullptr)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s%d", kInitServiceBasePath, user);
    memcpy(&slot->initSvcAddr, &address, sizeof(address));
    __atomic_store_n(&slot->initPid, initPid, __ATOMIC_RELEASE);
    return 0;
}

} // namespace zvcreate
