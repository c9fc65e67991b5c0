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

namespace {

/* The name of a process's entry below procFd ("self" for pid 0); below
 * "/proc" for AT_FDCWD. */
std::string procEntry(int procFd, pid_t pid, const std::string &rest)
{
    std::string name = (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + rest;
    return procFd == AT_FDCWD ? "/proc/" + name : name;
}

} // namespace

int openHostProc()
{
    return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

unsigned long nsInodeIn(int procFd, pid_t pid, const char *kind)
{
    struct stat st;
    std::string path = procEntry(procFd, pid, std::string("ns/") + kind);
    return fstatat(procFd, path.c_str(), &st, 0) == 0 ? st.st_ino : 0;
}

unsigned long nsInode(pid_t pid, const char *kind)
{
    return nsInodeIn(AT_FDCWD, pid, kind);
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

bool isSpaceInitIn(int procFd, pid_t pid)
{
    if (pid <= 0)
        return false;
    int fd = openat(procFd, procEntry(procFd, pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64] = {};
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    return got > 0 && strncmp(text, kInitName, strlen(kInitName)) == 0;
}

bool isSpaceInit(pid_t pid)
{
    return isSpaceInitIn(AT_FDCWD, pid);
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
                         const std::vector<std::string> &createArgs, SpaceProc proc)
{
    stopSpaceServices(services_);
    services_ = startSpaceServices(namespaceArgs, createArgs, proc);
    ASSERT_GT(services_.createService, 0);
}

} // namespace zvtest
