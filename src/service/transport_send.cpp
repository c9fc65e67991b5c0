#include "service/transport.h"

#include "namespaces/namespace_data.h"
#include "namespaces/ns_log.h"
#include "service/transport_io.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Polled while the create service's socket has not appeared yet. */
constexpr unsigned kCreateSocketPollSeconds = 1;

int realUid()
{
    return static_cast<int>(getuid());
}

int realGid()
{
    return static_cast<int>(getgid());
}

bool namespacesDisabledInRegion()
{
    return namespaceData != nullptr && namespaceData->namespacesDisabled != 0;
}

/* Scrambles a private copy: the caller's request stays as it was. */
int sendServiceMsg(int sock, const struct sockaddr_un *to, const ServiceMsg *request,
                   const char *key)
{
    ServiceMsg copy;
    memcpy(&copy, request, sizeof(copy));
    char *bytes = xorMsg(reinterpret_cast<char *>(&copy), sizeof(copy), key, ZV_SCRAMBLE_KEY_LENGTH);
    return sendDatagram(sock, to, bytes, sizeof(copy));
}

void waitForCreateServiceSocket()
{
    while (access(ZV_NS_CREATE_SVC_SOCKET, F_OK) != 0)
        sleep(kCreateSocketPollSeconds);
}

/* The init service's address, copied once out of the shared slot (another
 * process may write it meanwhile) and checked before use. */
bool copyInitServiceAddress(const NamespaceTable *table, struct sockaddr_un *addr)
{
    memcpy(addr, &table->initSvcAddr, sizeof(*addr));
    if (addr->sun_family != AF_UNIX) {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (memchr(addr->sun_path, '\0', sizeof(addr->sun_path)) == nullptr) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

int sendInitRequest(const struct sockaddr_un *to, const void *request, int length)
{
    char *copy = static_cast<char *>(grMalloc(static_cast<size_t>(length)));
    if (copy == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(copy, request, static_cast<size_t>(length));
    char *bytes = xorMsg(copy, length, ZV_INIT_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    int rc = sendDatagram(namespaceServiceFd, to, bytes, static_cast<size_t>(length));
    int saved = errno;
    free(copy);
    errno = saved;
    return rc;
}

} // namespace

int sendNamespaceServiceRequest(const char *name, const ServiceMsg *request)
{
    if (sendServiceMsg(namespaceServiceFd, &nsSvcAddr, request, ZV_NAMESPACE_SERVICE_KEY) != 0) {
        nsLogE("%s:%d Error sending namespace service request - %s.", name, __LINE__, strerror(errno));
        return -1;
    }
    return 0;
}

int sendZVSvcMsg(const char *caller, int line, const ServiceMsg *request)
{
    if (namespaceDebug == 1)
        nsLogD("%s:%d uid=%d, gid=%d, called from %s:%d.", "sendZVSvcMsg", __LINE__, realUid(),
               realGid(), caller, line);
    if (namespacesDisabledInRegion() || namespaceServiceFd == -1)
        return -1;
    if (!callerIdentityAllowed()) {
        nsLogE("%s:%d Security error, process with uid=%d, gid=%d, trying to send message to "
               "namespace service.",
               "sendZVSvcMsg", __LINE__, realUid(), realGid());
        return -1;
    }
    return sendNamespaceServiceRequest("sendZVSvcMsg", request);
}

int sendCreateSvcMsg(const char *caller, int line, const ServiceMsg *request)
{
    if (namespaceDebug == 1)
        nsLogD("%s:%d uid=%d, gid=%d, called from %s:%d.", "sendCreateSvcMsg", __LINE__, realUid(),
               realGid(), caller, line);
    if (namespacesDisabledInRegion() || namespaceCreateServiceFd == -1)
        return -1;
    waitForCreateServiceSocket();
    if (!callerIdentityAllowed()) {
        nsLogE("%s:%d Security error, process with uid=%d, gid=%d, trying to send message to "
               "create service.",
               "sendCreateSvcMsg", __LINE__, realUid(), realGid());
        return -1;
    }
    if (sendServiceMsg(namespaceCreateServiceFd, &nsCreateSvcAddr, request, ZV_INIT_SERVICE_KEY) != 0) {
        nsLogE("%s:%d Error sending namespace create service request - %s.", "sendCreateSvcMsg",
               __LINE__, strerror(errno));
        return -1;
    }
    return 0;
}

int sendInitSvcMsg(const char *caller, int line, const void *request, int length, int user)
{
    prtNsDebugMsg(namespaceData, "%s:%d uid=%d, gid=%d, called from %s:%d.", "sendInitSvcMsg",
                  __LINE__, realUid(), realGid(), caller, line);
    if (!callerIdentityAllowed()) {
        nsLogE("%s:%d Security error, process with uid=%d, gid=%d, trying to send message to "
               "init service.",
               "sendInitSvcMsg", __LINE__, realUid(), realGid());
        return -1;
    }
    if (namespaceData == nullptr && getNamespaceData("sendInitSvcMsg", __LINE__) == nullptr)
        return -1;
    NamespaceTable *table = getNamespaceTable(namespaceData, user);
    if (table == nullptr)
        return -1;
    struct sockaddr_un to;
    if (request == nullptr || length <= 0) {
        errno = EINVAL;
        goto send_failed;
    }
    if (!copyInitServiceAddress(table, &to) || sendInitRequest(&to, request, length) != 0)
        goto send_failed;
    return 0;

send_failed:
    nsLogE("%s:%d Error sending namespace init service request - %s.", "sendInitSvcMsg", __LINE__,
           strerror(errno));
    return -1;
}
