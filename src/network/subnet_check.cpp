/*
 * The subnet check: when the spaces' network collides with an interface's,
 * the namespace service is asked to move the spaces to another subnet.
 */
#include "common/log.h"
#include "common/process_state.h"
#include "common/syscalls.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <libnamespaces.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char kName[] = "checkSubnet";

/* First octets of the three networks the spaces may use. */
constexpr uint8_t kNet192 = 192;
constexpr uint8_t kNet10 = 10;
constexpr uint8_t kNet172 = 172;
/* Their second octets. */
constexpr uint8_t kNet192Second = 168;
constexpr uint8_t kNet10Second = 1;
constexpr uint8_t kNet172Second = 16;

struct Net {
    uint8_t first;
    uint8_t second;
};

/* The spaces' network from vethNet0: 192.168, 10.1, or 172.16 for anything else. */
Net spacesNet(uint32_t vethNet0)
{
    if (vethNet0 == kNet192)
        return {kNet192, kNet192Second};
    if (vethNet0 == kNet10)
        return {kNet10, kNet10Second};
    return {kNet172, kNet172Second};
}

/* The SIOCGIFADDR query on a datagram socket of its own: 0, or -1 with errno. */
int queryInterfaceAddress(struct ifreq *request)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    int rc = ioctl(sock, SIOCGIFADDR, request);
    closePreservingErrno(sock);
    if (rc == 0 && request->ifr_addr.sa_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return rc;
}

/*
 * The first two octets of the interface's IPv4 address, from the first 15
 * characters of its name. When it cannot be read (no such interface, no IPv4
 * address, no socket) the failure is logged and false returned: nothing is
 * decided on bytes the query did not write.
 */
bool readInterfaceNet(const char *name, Net *net)
{
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    if (name != nullptr)
        strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    if (name == nullptr || queryInterfaceAddress(&request) != 0) {
        /* The name field still holds the NUL-terminated copy made above. */
        int error = name == nullptr ? EINVAL : errno;
        nsLogE("%s:%d Error reading the IPv4 address of interface %s - %s.", kName, __LINE__,
               name == nullptr ? "(null)" : request.ifr_name, strerror(error));
        return false;
    }
    struct sockaddr_in address;
    memcpy(&address, &request.ifr_addr, sizeof(address));
    uint32_t host = ntohl(address.sin_addr.s_addr);
    net->first = static_cast<uint8_t>(host >> 24);
    net->second = static_cast<uint8_t>(host >> 16);
    return true;
}

/* The decision table, its rows tested in this order. true when the spaces
 * must move: leave and take are the first octets of the request. */
bool collides(Net active, Net veth, int *leave, int *take)
{
    if (active.first != veth.first)
        return false;
    if (active.first == kNet10) {
        *leave = kNet10;
        *take = kNet192;
        return true;
    }
    if (active.first == kNet192 && active.second == kNet192Second) {
        *leave = kNet192;
        *take = kNet172;
        return true;
    }
    if (active.first == kNet172 && active.second == kNet172Second) {
        *leave = kNet172;
        *take = kNet192;
        return true;
    }
    return false; /* the second octets differ */
}

} // namespace

int checkSubnet(const char *name)
{
    if (namespaceData == nullptr && getNamespaceData(kName, __LINE__) == nullptr)
        return -1;
    Net active;
    if (!readInterfaceNet(name, &active))
        return 0;
    /* Written by the namespace service at any time: read once. */
    Net veth = spacesNet(__atomic_load_n(&namespaceData->vethNet0, __ATOMIC_RELAXED));
    prtNsDebugMsg(namespaceData, "%s:%d activeNet[0]=%d, activeNet[1]=%d, vethNet[0]=%d, vethNet[1]=%d",
                  kName, __LINE__, active.first, active.second, veth.first, veth.second);
    int leave = 0;
    int take = 0;
    if (!collides(active, veth, &leave, &take))
        return 0;
    ServiceMsg request;
    buildChangeVethNet(&request, leave, take);
    int reply = -1;
    if (namespaceServiceExchange(kName, __LINE__, &request, ZV_UNBOUNDED, &reply) != 0)
        return -1;
    return reply;
}
