#include "spaces_fixture.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libnamespaces.h>
#include <zv_space_users.h>

namespace zvtest {
namespace {

constexpr const char kInitName[] = "/system/bin/namespaceInit";

} // namespace

int spaceNumber(int userId)
{
    return zv_space_number(userId);
}

void markSpaceUser(int userId)
{
    ASSERT_TRUE(zv_mark_space_user(userId)) << userId;
}

unsigned long nsInode(pid_t pid, const char *kind)
{
    std::string path = pid == 0 ? std::string("/proc/self/ns/") + kind
                                : "/proc/" + std::to_string(pid) + "/ns/" + kind;
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int slotInitPid(int space)
{
    NamespaceData *data = getNamespaceData("slotInitPid", __LINE__);
    NamespaceTable *slot = data != nullptr ? getNamespaceTable(data, space) : nullptr;
    return slot != nullptr ? slot->initPid : 0;
}

std::vector<int> slotInitPidsFromChild(const std::vector<int> &spaces)
{
    std::vector<int> found(spaces.size(), 0);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return found;
    size_t bytes = found.size() * sizeof(int);
    int status = runChild([&] {
        std::vector<int> pids;
        for (int space : spaces)
            pids.push_back(slotInitPid(space));
        return write(pipeFds[1], pids.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1;
    });
    if (status != 0 || read(pipeFds[0], found.data(), bytes) != static_cast<ssize_t>(bytes))
        found.assign(spaces.size(), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return found;
}

int slotCount(int space)
{
    NamespaceData *data = getNamespaceData("slotCount", __LINE__);
    int count = 0;
    for (int i = 0; data != nullptr && i < ZV_NAMESPACE_TABLES; ++i)
        count += data->tables[i].inUse != 0 && data->tables[i].user == space;
    return count;
}

bool isSpaceInit(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64] = {};
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    return got > 0 && strncmp(text, kInitName, strlen(kInitName)) == 0;
}

void SpacesTest::SetUp()
{
    clearLog();
    unmarkAllSpaceUsers();
    services_ = startSpaceServices();
    ASSERT_GT(services_.createService, 0);
}

void SpacesTest::TearDown()
{
    stopSpaceServices(services_);
}

void SpacesTest::restart(const std::vector<std::string> &namespaceArgs,
                         const std::vector<std::string> &createArgs)
{
    stopSpaceServices(services_);
    services_ = startSpaceServices(namespaceArgs, createArgs);
    ASSERT_GT(services_.createService, 0);
}

} // namespace zvtest
