/* The subnet check against real interfaces of a private network namespace. */
#include "network_fixture.h"

#include <fcntl.h>
#include <sched.h>

namespace zvtest {
namespace {

constexpr int kChosenReply = 3;

struct Interface {
    const char *name;
    const char *address; /* null: none */
};

/* This kernel has no dummy links: bridges carry the addresses. A bridge takes
 * an address without ports, and busybox's ip (in the test machines) makes one
 * as iproute2 does, where it would not name a veth pair's peer. */
const Interface kInterfaces[] = {
    {"zvten", "10.20.0.5/24"},     {"zv192", "192.168.7.9/24"}, {"zv192near", "192.169.1.1/24"},
    {"zv172", "172.16.3.4/24"},    {"zvpublic", "8.8.8.8/32"},  {"zvbare", nullptr},
};

std::string ipProgram()
{
    return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
}

class SubnetTest : public SpaceNetworkTest {
protected:
    void SetUp() override
    {
        SpaceNetworkTest::SetUp();
        hostNet = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(hostNet, 0);
        ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
        std::string ip = ipProgram();
        for (const Interface &i : kInterfaces) {
            ASSERT_EQ(0, runProgram({ip, "link", "add", i.name, "type", "bridge"})) << i.name;
            if (i.address != nullptr) {
                ASSERT_EQ(0, runProgram({ip, "addr", "add", i.address, "dev", i.name}));
            }
        }
    }

    void TearDown() override
    {
        if (hostNet >= 0) {
            EXPECT_EQ(0, setns(hostNet, CLONE_NEWNET));
            close(hostNet);
        }
        SpaceNetworkTest::TearDown();
    }

    /* The change_veth_net requests the namespace service got, as "arg1/arg2/arg3". */
    std::vector<std::string> vethRequests()
    {
        std::vector<std::string> requests;
        for (const std::string &line : readRecord(service)) {
            auto fields = recordFields(line);
            if (fields["code"] == "-22")
                requests.push_back(fields["arg1"] + "/" + fields["arg2"] + "/" + fields["arg3"]);
        }
        return requests;
    }

    int hostNet = -1;
};

struct SubnetCase {
    uint32_t vethNet0;
    const char *interface;
    const char *request; /* "leave/take/0", or null: none, 0 returned */
};

TEST_F(SubnetTest, DecisionTableOverEveryAddressAndSpacesNetwork)
{
    setUpSpace({}, {"--reply", "-22=" + std::to_string(kChosenReply)});
    const SubnetCase cases[] = {
        {192, "zvten", nullptr},    {192, "zv192", "192/172/0"}, {192, "zv192near", nullptr},
        {192, "zv172", nullptr},    {192, "zvpublic", nullptr},
        {10, "zvten", "10/192/0"},  {10, "zv192", nullptr},      {10, "zv192near", nullptr},
        {10, "zv172", nullptr},     {10, "zvpublic", nullptr},
        {7, "zvten", nullptr},      {7, "zv192", nullptr},       {7, "zv192near", nullptr},
        {7, "zv172", "172/192/0"},  {7, "zvpublic", nullptr},
    };
    for (const SubnetCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.vethNet0) + " " + c.interface);
        namespaceData->vethNet0 = c.vethNet0;
        size_t before = vethRequests().size();
        EXPECT_EQ(c.request ? kChosenReply : 0, checkSubnet(c.interface));
        std::vector<std::string> after = vethRequests();
        ASSERT_EQ(before + (c.request ? 1 : 0), after.size());
        if (c.request) {
            EXPECT_EQ(c.request, after.back());
        }
        EXPECT_EQ(c.vethNet0, namespaceData->vethNet0) << "the check changed the spaces' network";
    }
    EXPECT_EQ(0, countLogContaining("Error reading the IPv4 address"));
}

TEST_F(SubnetTest, UnreadableAddressIsNoCollisionAndSendsNothing)
{
    setUpSpace({}, {"--reply", "-22=" + std::to_string(kChosenReply)});
    namespaceData->vethNet0 = 10;
    struct {
        const char *name;
        int error;
    } cases[] = {{"zvbare", EADDRNOTAVAIL}, {"zvmissing", ENODEV}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        EXPECT_EQ(0, checkSubnet(c.name));
        EXPECT_EQ(1, countNs('E', "checkSubnet",
                             std::string("Error reading the IPv4 address of interface ") + c.name +
                                 " - " + strerror(c.error) + "."));
    }
    clearLog();
    EXPECT_EQ(0, checkSubnet(nullptr));
    EXPECT_EQ(1, countNs('E', "checkSubnet",
                         std::string("Error reading the IPv4 address of interface (null) - ") +
                             strerror(EINVAL) + "."));
    EXPECT_TRUE(vethRequests().empty());
}

TEST_F(SubnetTest, RequestThatCannotBeSentIsMinusOne)
{
    setUpSpace();
    namespaceData->vethNet0 = 10;
    namespaceData->namespacesDisabled = 1;
    EXPECT_EQ(-1, checkSubnet("zvten"));
    EXPECT_TRUE(vethRequests().empty());
}

} // namespace
} // namespace zvtest
