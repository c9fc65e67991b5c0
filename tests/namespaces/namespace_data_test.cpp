#include "library_fixture.h"



#include <fcntl.h>
#include <semaphore.h>
#include <sys/socket.h>

namespace zvtest {
namespace {

constexpr const char kNamespacesProperty[] = "persist.sys.namespaces";
constexpr const char kDebugProperty[] = "persist.sys.debugnamespaces";
constexpr gid_t kStrangerGroup = 1234;

class NamespaceDataTest : public LibraryTest {};

int obtainRegion(void *)
{
    return getNamespaceData("test", __LINE__) != nullptr ? 0 : 1;
}

TEST_F(NamespaceDataTest, SystemUserWithRootGroupObtainsRegionStrangerGroupGetsNothing)
{
    startService();
    EXPECT_EQ(0, runAs(kSystemUser, 0, obtainRegion, nullptr));
    clearLog();
    EXPECT_EQ(1, runAs(kSystemUser, kStrangerGroup, obtainRegion, nullptr));
    EXPECT_EQ(0, countNsLines());
    EXPECT_EQ(1u, readRecord(service).size()) << "the refused caller sent a request";
}

struct PropertyCase {
    const char *namespaces; /* nullptr: unset */
    const char *debug;
    uint8_t disabled;
    uint8_t debugEnabled;
};

TEST_F(NamespaceDataTest, InitialiserTakesFlagsFromProperties)
{
    const PropertyCase cases[] = {
        {nullptr, nullptr, 0, 0}, {"falsehood", nullptr, 1, 0}, {"false", "false", 1, 0},
        {"0", nullptr, 0, 0},     {"no", "0", 0, 1},             {"true", "1", 0, 1},
    };
    for (const PropertyCase &c : cases) {
        SCOPED_TRACE(std::string(c.namespaces ? c.namespaces : "(unset)") + " / " +
                     (c.debug ? c.debug : "(unset)"));
        clearProperties();
        if (c.namespaces != nullptr)
            setProperty(kNamespacesProperty, c.namespaces);
        if (c.debug != nullptr)
            setProperty(kDebugProperty, c.debug);
        startService();
        clearLog();
        ASSERT_TRUE(prepareNamespaceData());
        EXPECT_EQ(c.disabled, namespaceData->namespacesDisabled);
        EXPECT_EQ(1, namespaceData->netNamespacesDisabled);
        EXPECT_EQ(c.debugEnabled, namespaceData->debugEnabled);
        EXPECT_EQ(c.debugEnabled, namespaceDebug);
        EXPECT_EQ(c.disabled == 0, isNamespacesEnabled());
        EXPECT_FALSE(isNetNamespacesEnabled());
        EXPECT_EQ(1, countNs('I', "allocNamespaceData",
                             c.disabled ? "Namespaces are disabled." : "Namespaces are enabled."));
        EXPECT_EQ(1, countNs('I', "allocNamespaceData",
                             c.debugEnabled ? "Namespaces debug is enabled."
                                            : "Namespaces debug is disabled."));
        EXPECT_EQ(0, countLogContaining("namespace data has been initialized."));
        stopService(service);
        resetLibraryState();
    }
}

TEST_F(NamespaceDataTest, WithoutRegionEverythingCountsAsEnabled)
{
    EXPECT_EQ(nullptr, getNamespaceData("test", __LINE__));
    EXPECT_TRUE(isNamespacesEnabled());
    EXPECT_TRUE(isNetNamespacesEnabled());
    clearLog();
    EXPECT_EQ(-1, signalCloneMtx());
    EXPECT_EQ(0, countLogContaining("posting namespace semaphore"));
}

TEST_F(NamespaceDataTest, SecondProcessFindsRegionInitialisedAndChangesNothing)
{
    setProperty(kDebugProperty, "1");
    startService();
    ASSERT_TRUE(prepareNamespaceData());
    NamespaceData before = *namespaceData;
    clearLog();
    int status = runChild([] {
        resetLibraryState(); /* a process of its own */
        if (!prepareNamespaceData())
            return 1;
        return namespaceDebug == 0 ? 0 : 2;
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, countLog("main", 'I', kNsTag, "namespace data has been initialized."));
    EXPECT_EQ(0, countLogContaining("Namespaces are"));
    EXPECT_EQ(0, memcmp(&before, namespaceData, sizeof(before)));
}

TEST_F(NamespaceDataTest, SecondProcessSeesTableWritesOfTheFirst)
{
    startService();
    ASSERT_TRUE(prepareNamespaceData());
    NamespaceTable *table = createNamespaceTable(namespaceData, 7);
    ASSERT_NE(nullptr, table);
    table->initPid = 4242;
    int status = runAs(kSystemUser, kSystemUser, [](void *) {
        resetLibraryState();
        NamespaceData *own = getNamespaceData("test", __LINE__);
        if (own == nullptr)
            return 1;
        NamespaceTable *seen = getNamespaceTable(own, 7);
        if (seen == nullptr || seen->initPid != 4242)
            return 2;
        return createNamespaceTable(own, 8) != nullptr ? 0 : 3;
    }, nullptr);
    EXPECT_EQ(0, status);
    EXPECT_NE(nullptr, getNamespaceTable(namespaceData, 8));
}

TEST_F(NamespaceDataTest, CloneSignalPostsTheInitialisedSemaphoreOnly)
{
    startService();
    ASSERT_NE(nullptr, getNamespaceData("test", __LINE__));
    EXPECT_EQ(-1, signalCloneMtx()) << "a blank region has no semaphore";
    EXPECT_EQ(1, countNs('E', "signalCloneMtx",
                         std::string("Error ") + strerror(EINVAL) + " posting namespace semaphore."));
    ASSERT_TRUE(prepareNamespaceData());
    EXPECT_EQ(0, signalCloneMtx());
    EXPECT_EQ(0, signalCloneMtx());
    int value = -1;
    ASSERT_EQ(0, sem_getvalue(namespaceSemaphore(namespaceData), &value));
    EXPECT_EQ(2, value);
}

TEST_F(NamespaceDataTest, DebugMessagesFollowTheRegionsDebugByte)
{
    prtNsDebugMsg(nullptr, "%s:%d hello %d", "test", __LINE__, 1);
    NamespaceData data = {};
    prtNsDebugMsg(&data, "%s:%d hello %d", "test", __LINE__, 2);
    EXPECT_EQ(0, countNsLines());
    data.debugEnabled = 1;
    prtNsDebugMsg(&data, "%s:%d hello %d", "test", __LINE__, 3);
    EXPECT_EQ(1, countNsLines());
    EXPECT_EQ(1, countNs('D', "test", "hello 3"));
}

std::string boundPath(int fd)
{
    sockaddr_un addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return std::string();
    return addr.sun_path;
}

TEST_F(NamespaceDataTest, ChildOfHolderUsesParentsRegionAndSockets)
{
    startService();
    ASSERT_TRUE(prepareNamespaceData());
    size_t requests = readRecord(service).size();
    NamespaceData *mapping = namespaceData;
    int svcFd = namespaceServiceFd;
    int status = runChild([mapping, svcFd] {
        if (!prepareNamespaceData())
            return 1;
        return namespaceData == mapping && namespaceServiceFd == svcFd ? 0 : 2;
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ(requests, readRecord(service).size());
}

TEST_F(NamespaceDataTest, ChildOfNonHolderClosesInheritedSocketsAndConnectsAnew)
{
    startService();
    ASSERT_EQ(0, open_zenvola_svc());
    int inherited[] = {namespaceServiceFd, namespaceCreateServiceFd};
    std::string parentSvcPath = boundPath(namespaceServiceFd);
    int status = runChild([&inherited] {
        if (!prepareNamespaceData())
            return 1;
        /* The child's own id: base and -(pid + 1). */
        std::string own = std::to_string(-(getpid() + 1));
        for (int fd : inherited) {
            /* Closed, or its number reused by a socket of the child's own. */
            if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
                continue;
            std::string path = boundPath(fd);
            if (path.size() < own.size() || path.compare(path.size() - own.size(), own.size(), own) != 0)
                return 2;
        }
        return 0;
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ(parentSvcPath, boundPath(namespaceServiceFd)) << "the parent's socket was touched";
    std::vector<std::string> record = readRecord(service);
    ASSERT_EQ(1u, record.size());
    EXPECT_EQ(std::string::npos, record[0].find("pid=" + std::to_string(getpid()) + " "));
}

} // namespace
} // namespace zvtest
