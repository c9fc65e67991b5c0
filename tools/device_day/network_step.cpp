/*
 * A space's network, driven as the device's network daemon does: the
 * tunnel, its addresses and DNS servers through the space's init service,
 * the space's network mode in its table flags, and the subnet check against
 * an interface of the root namespace. The stand-in init service checks the
 * order of each command's records, records them and answers 0: it makes no
 * interface (the library itself never touches one).
 */
#include "day.h"

#include <unistd.h>

#include <libnamespaces.h>

namespace zvday {
namespace {

constexpr int kMtu = 1400;
constexpr const char kTunnel[] = "tun0";
constexpr const char kAddresses[] = "10.1.10.2/24";
constexpr const char kServers[] = "8.8.8.8 8.8.4.4";
constexpr const char kDomains[] = "example.org";
constexpr unsigned kNetworkModeBit = 0x10000000;
/* An interface of the root namespace in the spaces' subnet (172.16 while
 * vethNet0 holds neither 192 nor 10). */
constexpr const char kCollidingInterface[] = "zvday0";
constexpr const char kCollidingAddress[] = "172.16.3.1/24";

} // namespace

void networkStep(Day &day, Step &step)
{
    int rc = tunCreate(10, kMtu);
    check(step, rc == 0, "tunCreate(10, 1400): " + std::to_string(rc));
    rc = tunSetAddresses(10, kTunnel, kAddresses);
    check(step, rc == 0, "tunSetAddresses(10, tun0, 10.1.10.2/24): " + std::to_string(rc));
    rc = tunSetDnsServers(10, kTunnel, kServers, kDomains);
    check(step, rc == 0,
          "tunSetDnsServers(10, tun0, 8.8.8.8 8.8.4.4, example.org): " + std::to_string(rc));
    rc = setDefaultInterfaceForDns(10, kTunnel);
    check(step, rc == 0, "setDefaultInterfaceForDns(10, tun0): " + std::to_string(rc));
    rc = setSpaceNetworkMode(10, 1);
    check(step, rc == 1, "setSpaceNetworkMode(10, 1): " + std::to_string(rc));
    check(step, (spaceFlags(10) & kNetworkModeBit) != 0, "space 10's table flags hold the mode");
    check(step, (spaceFlags(11) & kNetworkModeBit) == 0, "space 11's do not");

    const std::string me = "pid=" + std::to_string(getpid()) + " ";
    check(step, recordHas(day, {"code=-9 arg=1400 arg2=0 part=1 nextLength=0 "}),
          "the init service took tunCreate's record (mtu 1400)");
    check(step,
          recordHas(day, {"code=-11 arg=10 arg2=0 part=3 nextLength=0 ", "text=10.1.10.2/24 "}) &&
              recordHas(day, {"complete " + me + "code=-11 records=3"}),
          "the init service took tunSetAddresses' three records, the addresses last");
    check(
        step,
        recordHas(day, {"code=-15 arg=10 arg2=0 part=3 ", "text=8.8.8.8\\x208.8.4.4 "}) &&
            recordHas(day, {"code=-15 arg=10 arg2=0 part=4 nextLength=0 ", "text=example.org "}) &&
            recordHas(day, {"complete " + me + "code=-15 records=4"}),
        "the init service took tunSetDnsServers' four records, servers and domains");
    check(step, recordHas(day, {"complete " + me + "code=-16 records=2"}),
          "the init service took setDefaultInterfaceForDns' two records");
    check(step, recordHas(day, {"code=-17 arg=1 arg2=0 part=1 nextLength=0 "}),
          "the init service took the network mode (1)");

    Ran made = runProgram({"ip", "link", "add", kCollidingInterface, "type", "bridge"});
    Ran addressed =
        runProgram({"ip", "addr", "add", kCollidingAddress, "dev", kCollidingInterface});
    if (check(step, made.status == 0 && addressed.status == 0,
              "an interface zvday0 at 172.16.3.1 in the root namespace")) {
        const std::string collision = "code=-22 arg1=172 arg2=192 arg3=0 ";
        size_t before = recordLines(day, collision).size();
        rc = checkSubnet(kCollidingInterface);
        check(step, rc == 0,
              "checkSubnet(zvday0) answered with the service's reply: " + std::to_string(rc));
        check(step, recordLines(day, collision).size() == before + 1,
              "the collision asked the namespace service to move the spaces from 172 to 192");
        size_t sent = recordLines(day, "code=-22 ").size();
        rc = checkSubnet("lo");
        check(step, rc == 0 && recordLines(day, "code=-22 ").size() == sent,
              "checkSubnet(lo): no collision, nothing sent");
        runProgram({"ip", "link", "del", kCollidingInterface});
    }
    note(step, "the stand-in init service records and acknowledges each record and answers 0; "
               "it makes no interface");
}

} // namespace zvday
