/*
 * service-handshake INIT_SOCKET: one request to the namespace service and
 * one to the init service of user 0's space, through the library as built
 * for a product. Each service reads a request only with the scrambling key
 * it was built with, so both answer only when the library and the services
 * were built with the same product settings.
 *
 * Run as root or the system user, beside a namespace service serving
 * "/dev/socket/zv/zvService" and an init service serving INIT_SOCKET (the
 * client fills in the space's table record itself, as the create service
 * would). Exit status: 0 both accepted; 2 the namespace service refused;
 * 3 the init service refused; 1 anything else.
 */
#include <libnamespaces.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kAndroidUser = 0;
constexpr int kSpaceUser = 2; /* user 0's namespace user number */
constexpr int kTunnelMtu = 1500;
constexpr int kUsage = 1;
constexpr int kNamespaceServiceRefused = 2;
constexpr int kInitServiceRefused = 3;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        fprintf(stderr, "usage: %s INIT_SOCKET\n", argv[0]);
        return kUsage;
    }
    /* The shared region comes as a descriptor in the namespace service's
     * answer to a request scrambled with the namespace-service key. */
    NamespaceData *data = getNamespaceData("service-handshake", __LINE__);
    if (data == nullptr) {
        printf("namespace service: refused\n");
        return kNamespaceServiceRefused;
    }
    printf("namespace service: accepted (shared region mapped)\n");

    NamespaceTable *table = createNamespaceTable(data, kSpaceUser);
    if (table == nullptr)
        return kUsage;
    table->initPid = getpid();
    memset(&table->initSvcAddr, 0, sizeof(table->initSvcAddr));
    table->initSvcAddr.sun_family = AF_UNIX;
    strcpy(table->initSvcAddr.sun_path, argv[1]);

    /* One record scrambled with the init-service key; 0 is the answer of a
     * service that read it. */
    int answer = tunCreate(kAndroidUser, kTunnelMtu);
    if (answer != 0) {
        printf("init service: refused (%d)\n", answer);
        return kInitServiceRefused;
    }
    printf("init service: accepted (tunCreate answered 0)\n");
    return 0;
}
